// Reads a command's arguments by kind, one key at a time, from the object a
// page sent. An argument that cannot be read gives the refusal of the whole
// call, naming the command and the key.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "config/settings.h"
#include "util/json.h"

namespace tw {

class CommandArguments {
 public:
  // `arguments` that is not an object counts as an empty one.
  CommandArguments(std::string_view command, const json& arguments);

  // A JSON string; missing or any other type is refused.
  std::expected<std::string, std::string> text(std::string_view key) const;
  // A JSON string, or nothing when missing or null; any other type is refused.
  std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key) const;
  // JSON true or false; missing or any other type is refused.
  std::expected<bool, std::string> boolean(std::string_view key) const;
  // Any JSON value, null included; only a missing key is refused.
  std::expected<json, std::string> any(std::string_view key) const;
  // An agent object as read_agent_config reads it.
  std::expected<AgentConfig, std::string> agent(std::string_view key) const;
  // An agent object as above, or nothing when missing or null.
  std::expected<std::optional<AgentConfig>, std::string> optional_agent(std::string_view key) const;

 private:
  const json* find(std::string_view key) const;
  std::string missing(std::string_view key) const;
  std::string unreadable(std::string_view key, const std::string& reason) const;

  std::string command_;
  const json& arguments_;
};

}  // namespace tw
