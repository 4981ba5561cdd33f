#include "config/settings_json.h"

namespace tw {
namespace {

std::string missing(std::string_view key) {
  return "falta el campo `" + std::string(key) + "`";
}

// `expected` names what the key takes: "texto", "una lista", ...
std::string wrong_type(const json& found, std::string_view expected, std::string_view key) {
  return "se esperaba " + std::string(expected) + " en `" + std::string(key) + "` y llegó " +
         json_type_description(found);
}

// Reads one member into `out`, leaving it untouched when the key is absent.
// Each returns the error text, or nothing on success.
std::optional<std::string> read_text(const json& object, std::string_view key, bool required,
                                     std::string& out) {
  auto it = object.find(key);
  if (it == object.end()) {
    if (required) return missing(key);
    return std::nullopt;
  }
  if (!it->is_string()) return wrong_type(*it, "texto", key);
  out = it->get<std::string>();
  return std::nullopt;
}

std::optional<std::string> read_bool(const json& object, std::string_view key, bool& out) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (!it->is_boolean()) return wrong_type(*it, "true o false", key);
  out = it->get<bool>();
  return std::nullopt;
}

std::optional<std::string> read_u64(const json& object, std::string_view key, std::uint64_t& out) {
  auto read = json_u64_member(object, key);
  if (!read) return read.error();
  if (*read) out = **read;
  return std::nullopt;
}

std::optional<std::string> read_texts(const json& object, std::string_view key,
                                      std::vector<std::string>& out) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (!it->is_array()) return wrong_type(*it, "una lista", key);
  std::vector<std::string> texts;
  for (const auto& element : *it) {
    if (!element.is_string()) return wrong_type(element, "texto", key);
    texts.push_back(element.get<std::string>());
  }
  out = std::move(texts);
  return std::nullopt;
}

std::string not_an_object(const json& value, std::string_view record) {
  return "se esperaba " + std::string(record) + " y llegó " + json_type_description(value);
}

}  // namespace

std::expected<AgentConfig, std::string> read_agent_config(const json& value) {
  if (!value.is_object()) return std::unexpected(not_an_object(value, "un objeto de agente"));
  AgentConfig agent;
  std::optional<std::string> error;
  if ((error = read_text(value, "alias", true, agent.alias)) ||
      (error = read_text(value, "provider", true, agent.provider)) ||
      (error = read_text(value, "model", false, agent.model)) ||
      (error = read_text(value, "conversation", false, agent.conversation)) ||
      (error = read_texts(value, "folders", agent.folders)) ||
      (error = read_text(value, "mode", false, agent.mode)) ||
      (error = read_text(value, "role", false, agent.role)) ||
      (error = read_bool(value, "lead", agent.lead)) ||
      (error = read_bool(value, "autostart", agent.autostart)) ||
      (error = read_bool(value, "web", agent.web)) ||
      (error = read_u64(value, "everySecs", agent.everySecs)) ||
      (error = read_u64(value, "timeoutSecs", agent.timeoutSecs))) {
    return std::unexpected(*error);
  }
  return agent;
}

std::expected<Account, std::string> read_account(const json& value) {
  if (!value.is_object()) return std::unexpected(not_an_object(value, "un objeto de cuenta"));
  Account account;
  std::optional<std::string> error;
  if ((error = read_text(value, "alias", true, account.alias)) ||
      (error = read_text(value, "name", false, account.name)) ||
      (error = read_text(value, "email", false, account.email)) ||
      (error = read_text(value, "role", false, account.role)) ||
      (error = read_text(value, "deviceId", true, account.deviceId)) ||
      (error = read_text(value, "server", true, account.server))) {
    return std::unexpected(*error);
  }
  return account;
}

std::expected<AppConfig, std::string> read_app_config(const json& value) {
  if (!value.is_object()) return std::unexpected(not_an_object(value, "un objeto de ajustes"));
  AppConfig config;
  std::optional<std::string> error;
  if ((error = read_text(value, "server", true, config.server)) ||
      (error = read_text(value, "codexBin", false, config.codexBin))) {
    return std::unexpected(*error);
  }
  if (auto agents = value.find("agents"); agents != value.end()) {
    if (!agents->is_array()) return std::unexpected(wrong_type(*agents, "una lista", "agents"));
    for (const auto& element : *agents) {
      auto agent = read_agent_config(element);
      if (!agent) return std::unexpected(agent.error());
      config.agents.push_back(std::move(*agent));
    }
  }
  if (auto account = value.find("account"); account != value.end() && !account->is_null()) {
    auto read = read_account(*account);
    if (!read) return std::unexpected(read.error());
    config.account = std::move(*read);
  }
  return config;
}

ordered_json app_config_json(const AppConfig& config) {
  ordered_json document = ordered_json::object();
  document["server"] = config.server;
  document["codexBin"] = config.codexBin;
  document["agents"] = ordered_json::array();
  for (const auto& agent : config.agents) {
    ordered_json object = ordered_json::object();
    put_agent_fields(object, agent);
    document["agents"].push_back(std::move(object));
  }
  document["account"] = account_json<ordered_json>(config.account);
  return document;
}

}  // namespace tw
