#include "prompt/conversation_records.h"

#include <limits>

namespace tw {

std::span<const json> participants_of(const json& conversation) {
  if (!conversation.is_object()) return {};
  auto it = conversation.find("participants");
  if (it == conversation.end() || !it->is_array()) return {};
  return it->get_ref<const json::array_t&>();
}

bool is_foreign_message(std::string_view alias, const json& message) {
  return json_str(message, "from") != alias && json_str(message, "kind") != "system";
}

bool mentions_alias(std::string_view alias, std::string_view needle, const json& message) {
  return is_foreign_message(alias, message) &&
         json_str(message, "text").find(needle) != std::string::npos;
}

bool is_not_own(std::string_view alias, const json& message) {
  return json_str(message, "from") != alias;
}

bool has_no_message_from(std::span<const json> messages, std::string_view alias) {
  for (const json& message : messages) {
    if (json_str(message, "from") == alias) return false;
  }
  return true;
}

bool is_human(const json& participant) {
  return json_str(participant, "kind") == "human";
}

std::optional<std::string> participant_kind(const json& conversation, std::string_view alias) {
  for (const json& participant : participants_of(conversation)) {
    if (json_str(participant, "alias") == alias) return json_str(participant, "kind");
  }
  return std::nullopt;
}

bool is_human_participant(const json& conversation, std::string_view alias) {
  for (const json& participant : participants_of(conversation)) {
    if (json_str(participant, "alias") == alias && is_human(participant)) return true;
  }
  return false;
}

std::optional<std::int64_t> json_integer(const json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::int64_t> activity_secs(const json& participant) {
  return json_integer(participant, "activitySecs");
}

}  // namespace tw
