// What a running agent does with one of its conversations in one cycle: reads
// what arrived since the last pass, lets a leader decide or watch its
// assignees, echoes the new messages and, when one calls for an answer, plays
// a turn (prompt, provider, clean-up, pass or post).
#pragma once

#include <expected>
#include <string>

#include "api/api_client.h"
#include "runner/runner_context.h"

namespace tw {

// How a pass failed: the bus error it ended with and, when that error was the
// post of an answer now kept to be posted again, when that will be, for the
// failure's log line: "la respuesta a #{seq} en «{title}» se enviará de nuevo
// en {n} s.", n being the wait in seconds before that post. Empty otherwise.
struct PassFailure : ApiError {
  std::string resend;
};

// One pass over conversation `id`, changing its memory in place. Ends with the
// bus error of a read or of a post that failed (any status but 409), an
// answer that holds nothing readable counting as failed (bus_answers.h); every
// other outcome (a provider error, a pass, a refused post, a failed decision
// or wake) is logged and reported and ends with success. A message read that
// calls for an answer stays due in the memory until a turn gets past its own
// read, so the next pass plays that turn even with nothing new to read. An
// answer whose post got no verdict stays in the memory and is posted again,
// unchanged, by later passes after their read, at waits that double from 10 s
// to a minute, until the service gives a verdict or a read shows that it
// landed or no longer applies. One dropped because the conversation was
// decided or ran out of turns ends its turn: the agent is reported "idle".
// Never looks at the agent's stop signal.
std::expected<void, PassFailure> conversation_pass(const Runner& runner, const std::string& id,
                                                   ConversationState& state);

// The run lets go of a conversation that its listing no longer has: an answer
// still kept for it ends unsent, and the agent is reported "idle", as after
// any other turn, with no conversation named (it is no longer in that one).
void leave_conversation(const Runner& runner, ConversationState& state);

}  // namespace tw
