// What the runner reads from the service's answers, each read so that an
// answer without it is a failed call. The bus client hands over an empty
// answer as null, and JSON of any shape as it came (a body that is not JSON
// already failed there), each with its 2xx status; taken as data, such an
// answer would read as an empty listing, a conversation without messages or
// state, or a post without its number, and the run would forget its
// conversations, drop a mention it owes or log a decided conversation that is
// open. Read here, it fails like an answer that never came, and the run keeps
// what it knows and tries again.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_client.h"
#include "api/bus_records.h"
#include "util/json.h"

namespace tw {

// The failure of a call that was answered with `status` but holds nothing the
// runner can read, in the words the program uses for any answer it cannot use
// (an error page, a device link without its token), as the bus client words a
// 2xx answer that is not JSON: "Respuesta inesperada del servidor. (HTTP 204)"
// after an empty 204, "(HTTP 200)" after an empty 200.
inline constexpr std::string_view kUnreadableAnswer = "Respuesta inesperada del servidor.";
ApiError unreadable_answer(std::uint16_t status);

// Whether `error` is an answer that came but could not be read: the call may
// have been acted on.
bool is_unreadable(const ApiError& error);

// The two parts of a "conv-read" answer the runner works on.
struct ReadAnswer {
  json conversation;           // an object holding the "state" text
  std::vector<json> messages;  // oldest first
};

// A "conv-read" answer, or its failure: the call's own, or an unreadable
// answer when it holds no conversation record with its "state" text or no
// list of messages. Without them the answer shows nothing of the
// conversation, neither an empty one nor a decided one.
std::expected<ReadAnswer, ApiError> conversation_read(std::expected<BusAnswer, ApiError> answer);

// The conversations of a "conv-list" answer, or its failure: the call's own,
// or an unreadable answer when it holds no list of "conversations". An empty
// list is an agent without conversations; a missing one says nothing.
std::expected<std::vector<ConversationSummary>, ApiError> listed_conversations(
    const std::expected<BusAnswer, ApiError>& answer);

// The "seq" text of the message a "conv-post" or "conv-decide" made, or the
// call's failure: the call's own, or an unreadable answer when the seq is
// missing or empty.
std::expected<std::string, ApiError> new_message_seq(
    const std::expected<BusAnswer, ApiError>& answer);

}  // namespace tw
