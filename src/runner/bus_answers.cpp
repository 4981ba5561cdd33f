#include "runner/bus_answers.h"

namespace tw {
namespace {

// The member `key` of an object answer when it has the JSON type `type`.
const json* member_of_type(const json& answer, std::string_view key, json::value_t type) {
  if (!answer.is_object()) return nullptr;
  auto it = answer.find(key);
  if (it == answer.end() || it->type() != type) return nullptr;
  return &*it;
}

}  // namespace

ApiError unreadable_answer(std::uint16_t status) {
  return ApiError{std::string(kUnreadableAnswer), status};
}

bool is_unreadable(const ApiError& error) {
  return error.status >= 200 && error.status <= 299;
}

std::expected<ReadAnswer, ApiError> conversation_read(std::expected<BusAnswer, ApiError> answer) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  json& whole = answer->body;
  const json* conversation = member_of_type(whole, "conversation", json::value_t::object);
  const json* messages = member_of_type(whole, "messages", json::value_t::array);
  if (!conversation || !messages || !member_of_type(*conversation, "state", json::value_t::string))
    return std::unexpected(unreadable_answer(answer->status));
  // Moved out member by member: a whole read can be large.
  ReadAnswer read;
  read.conversation = std::move(whole["conversation"]);
  json& list = whole["messages"];
  read.messages.reserve(list.size());
  for (json& message : list) read.messages.push_back(std::move(message));
  return read;
}

std::expected<std::vector<ConversationSummary>, ApiError> listed_conversations(
    const std::expected<BusAnswer, ApiError>& answer) {
  if (!answer) return std::unexpected(answer.error());
  if (!member_of_type(answer->body, "conversations", json::value_t::array))
    return std::unexpected(unreadable_answer(answer->status));
  return read_conversation_list(answer->body);
}

std::expected<std::string, ApiError> new_message_seq(
    const std::expected<BusAnswer, ApiError>& answer) {
  if (!answer) return std::unexpected(answer.error());
  const json* seq = member_of_type(answer->body, "seq", json::value_t::string);
  if (!seq || seq->get_ref<const std::string&>().empty())
    return std::unexpected(unreadable_answer(answer->status));
  return seq->get<std::string>();
}

}  // namespace tw
