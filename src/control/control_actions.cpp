#include "control/control_actions.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>

#include "api/account_call.h"
#include "config/agent_write.h"
#include "config/alias.h"
#include "config/config_view.h"
#include "config/settings_json.h"
#include "util/utf8.h"

namespace tw {

namespace {

constexpr const char* kUnknownAction = "Acción de control desconocida.";
constexpr const char* kNoAlias = "Indica el alias del agente.";
constexpr const char* kNotHere = "Ese agente no está en esta PC. Usa conectar_agente para sumarlo.";

// The member when the body is an object that has it; null otherwise.
json member(const json& body, const char* key) {
  if (!body.is_object()) return nullptr;
  auto found = body.find(key);
  return found == body.end() ? json(nullptr) : *found;
}

json view(AppState& state) {
  return config_view_json(config_view(state));
}

// Runs an operation on the alias of the request, then answers the view.
template <class Operation>
std::expected<json, std::string> on_alias(ControlContext& context, const json& body,
                                          Operation operation) {
  auto alias = alias_param(body);
  if (!alias) return std::unexpected(alias.error());
  auto done = operation(*alias);
  if (!done) return std::unexpected(done.error());
  return view(context.state);
}

std::expected<json, std::string> registro(ControlContext& context, const RequestBody& body) {
  std::size_t count = log_line_count(body);
  auto alias = alias_param(body.value);
  if (!alias) return std::unexpected(alias.error());
  json lines = json::array();
  for (auto& line : context.logs.tail(*alias, count)) lines.push_back(std::move(line));
  return json{{"lineas", std::move(lines)}};
}

// The settings `campos` gives values of its own: those merged_agent lays
// over the stored agent.
std::set<std::string> given_settings(const json& campos) {
  std::set<std::string> given;
  if (campos.is_object())
    for (const auto& [key, value] : campos.items())
      if (key != "alias" && !value.is_null()) given.insert(key);
  return given;
}

// The agent `stored` (or a new one holding only the alias) with `campos`
// laid over it (its "alias" and its nulls skipped), read as agent settings.
// Error: "Configuración inválida: {reader's text}".
std::expected<AgentConfig, std::string> merged_agent(const std::optional<AgentConfig>& stored,
                                                     const std::string& alias, const json& campos) {
  json merged = json::object();
  if (stored)
    put_agent_fields(merged, *stored);
  else
    merged["alias"] = alias;
  if (campos.is_object()) {
    // The alias is the request's, never the fields'; a null keeps what is there.
    for (const auto& [key, value] : campos.items())
      if (key != "alias" && !value.is_null()) merged[key] = value;
  }
  auto agent = read_agent_config(merged);
  if (!agent) return std::unexpected("Configuración inválida: " + agent.error());
  return agent;
}

// The registry merges the fields onto the agent stored when it begins and
// writes them only onto that one: a save that lands during the service's
// call (which takes seconds) gets the fields merged onto it instead, as
// configurar does. A quitar that lands meanwhile wins: the agent is not
// connected, and neither it nor a key is kept.
std::expected<json, std::string> conectar(ControlContext& context, const json& body) {
  auto alias = alias_param(body);
  if (!alias) return std::unexpected(alias.error());
  const json campos = member(body, "campos");
  json existing = member(body, "existente");
  auto connected = context.registry.connect_agent(
      *alias,
      [alias = *alias, campos](const std::optional<AgentConfig>& stored) {
        return merged_agent(stored, alias, campos);
      },
      existing.is_boolean() && existing.get<bool>(), SaveOrigin::elsewhere);
  if (!connected) return std::unexpected(connected.error());
  return view(context.state);
}

// Reads the agent, lays the fields over it and writes it back only while the
// stored agent is still the one read: a save that lands in between (the
// window's, another request's) makes it read, merge and write again, so it
// never replaces that save with settings merged from an older read. Each
// round validates on its own (the folder checks touch the disk, so they run
// with no lock held). The write gives only the fields' settings, so that a
// window save whose key store fails meanwhile takes back its own changes
// and never these, even where they are the same values.
std::expected<json, std::string> configurar(ControlContext& context, const json& body) {
  auto alias = alias_param(body);
  if (!alias) return std::unexpected(alias.error());
  const json campos = member(body, "campos");
  for (;;) {
    auto stored = read_stored_agent(context.state, *alias);
    if (!stored) return std::unexpected(kNotHere);
    auto agent = merged_agent(stored, *alias, campos);
    if (!agent) return std::unexpected(agent.error());
    auto saved = context.registry.save_agent(
        *agent, std::nullopt, AgentBasis{.base = stored, .gives = given_settings(campos)},
        SaveOrigin::elsewhere);
    if (saved) break;
    if (saved.error() != kAgentChangedText) return std::unexpected(saved.error());
  }
  return view(context.state);
}

std::expected<json, std::string> cuenta(ControlContext& context, const json& body) {
  json call = member(body, "llamada");
  ApiClientOptions options;
  options.abort = context.shutdown;
  return allowed_account_call(context.state, call.is_string() ? call.get<std::string>() : "",
                              member(body, "datos"), options);
}

std::expected<json, std::string> proveedores(ControlContext& context) {
  std::string codex_bin;
  {
    std::lock_guard lock(context.state.config_mutex);
    codex_bin = context.state.config.codexBin;
  }
  return providers_json(detect_installed(codex_bin));
}

}  // namespace

std::expected<std::string, std::string> alias_param(const json& body) {
  json value = member(body, "alias");
  // Texts of a parsed body are valid UTF-8, as to_lower needs.
  std::string alias = value.is_string() ? to_lower(trim(value.get<std::string>())) : "";
  if (!is_valid_alias(alias)) return std::unexpected(kNoAlias);
  return alias;
}

std::size_t log_line_count(const RequestBody& body) {
  json value = member(body.value, "lineas");
  if (value.is_number_unsigned())
    return static_cast<std::size_t>(
        std::clamp<std::uint64_t>(value.get<std::uint64_t>(), 1, LOG_LINES_PER_ALIAS));
  // Digits alone, held as a float only for being beyond 64 bits.
  if (value.is_number_float()) {
    auto text = body.float_texts.find("lineas");
    if (text != body.float_texts.end() && !text->second.empty() &&
        text->second.find_first_not_of("0123456789") == std::string::npos)
      return LOG_LINES_PER_ALIAS;
  }
  // A negative integer, a fraction (10.0), an exponent (1e20), a text or
  // anything else.
  return DEFAULT_LOG_LINES;
}

json providers_json(const std::vector<DetectedProvider>& providers) {
  json list = json::array();
  for (const auto& provider : providers)
    list.push_back({{"provider", provider.provider},
                    {"label", provider.label},
                    {"detail", provider.detail},
                    {"models", provider.models}});
  return list;
}

std::expected<json, std::string> run_action(ControlContext& context, const RequestBody& request) {
  const json& body = request.value;
  json action_value = member(body, "action");
  const std::string action = action_value.is_string() ? action_value.get<std::string>() : "";
  AgentRegistry& registry = context.registry;
  if (action == "estado") return view(context.state);
  if (action == "quitar")
    return on_alias(context, body, [&](const std::string& a) {
      return registry.remove_agent(a, SaveOrigin::elsewhere);
    });
  if (action == "cuenta") return cuenta(context, body);
  if (action == "iniciar")
    return on_alias(context, body, [&](const std::string& a) { return registry.start_runner(a); });
  if (action == "detener")
    return on_alias(context, body, [&](const std::string& a) {
      registry.stop_runner(a);
      return std::expected<void, std::string>{};
    });
  if (action == "registro") return registro(context, request);
  if (action == "conectar") return conectar(context, body);
  if (action == "reiniciar")
    return on_alias(context, body, [&](const std::string& a) -> std::expected<void, std::string> {
      auto restarted = registry.restart_runner(a);
      if (!restarted) return std::unexpected(std::move(restarted.error().reason));
      return {};
    });
  if (action == "configurar") return configurar(context, body);
  if (action == "proveedores") return proveedores(context);
  return std::unexpected(kUnknownAction);
}

}  // namespace tw
