/*
 * Reads one command's arguments from a JSON object by kind and turns each failure into an error
 * text naming the command and the key. find points into the object, or gives null when the object
 * is not an object or lacks the key; missing and unreadable build the two refusal texts. Required
 * readers refuse a missing key, optional ones treat missing and null alike as nothing, and the
 * agent readers hand the value to read_agent_config and wrap its error.
 */
#include "app/command_arguments.h"

#include "config/settings_json.h"

namespace tw {

// Only a reference to `arguments` is kept, so the caller's json must outlive this object; the
// command name is copied.
CommandArguments::CommandArguments(std::string_view command, const json& arguments)
    : command_(command), arguments_(arguments) {}

const json* CommandArguments::find(std::string_view key) const {
  // With arguments that are an array, null or a number, every key is absent, so each required read
  // is refused as missing.
  if (!arguments_.is_object()) return nullptr;
  auto it = arguments_.find(key);
  return it == arguments_.end() ? nullptr : &*it;
}

std::string CommandArguments::missing(std::string_view key) const {
  return "Falta el argumento `" + std::string(key) + "` del comando " + command_ + ".";
}

std::string CommandArguments::unreadable(std::string_view key, const std::string& reason) const {
  return "El argumento `" + std::string(key) + "` del comando " + command_ +
         " no es válido: " + reason + ".";
}

std::expected<std::string, std::string> CommandArguments::text(std::string_view key) const {
  const json* value = find(key);
  if (!value) return std::unexpected(missing(key));
  if (!value->is_string())
    return std::unexpected(
        unreadable(key, "se esperaba texto y llegó " + json_type_description(*value)));
  return value->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> CommandArguments::optional_text(
    std::string_view key) const {
  const json* value = find(key);
  // For example, {"key": null} or no "key" gives an empty optional, while {"key": 5} is refused.
  if (!value || value->is_null()) return std::optional<std::string>{};
  if (!value->is_string())
    return std::unexpected(
        unreadable(key, "se esperaba texto y llegó " + json_type_description(*value)));
  return value->get<std::string>();
}

std::expected<bool, std::string> CommandArguments::boolean(std::string_view key) const {
  const json* value = find(key);
  if (!value) return std::unexpected(missing(key));
  if (!value->is_boolean())
    return std::unexpected(
        unreadable(key, "se esperaba true o false y llegó " + json_type_description(*value)));
  return value->get<bool>();
}

std::expected<json, std::string> CommandArguments::any(std::string_view key) const {
  const json* value = find(key);
  if (!value) return std::unexpected(missing(key));
  // The value is returned by copy, and null counts as present.
  return *value;
}

std::expected<AgentConfig, std::string> CommandArguments::agent(std::string_view key) const {
  const json* value = find(key);
  if (!value) return std::unexpected(missing(key));
  auto agent = read_agent_config(*value);
  // The reader's reason becomes the tail of the refusal, after the key and command.
  if (!agent) return std::unexpected(unreadable(key, agent.error()));
  return agent;
}

std::expected<std::optional<AgentConfig>, std::string> CommandArguments::optional_agent(
    std::string_view key) const {
  const json* value = find(key);
  if (!value || value->is_null()) return std::optional<AgentConfig>{};
  auto agent = read_agent_config(*value);
  if (!agent) return std::unexpected(unreadable(key, agent.error()));
  return std::optional<AgentConfig>(std::move(*agent));
}

}  // namespace tw
