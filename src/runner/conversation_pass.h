// What a running agent does with one of its conversations in one cycle: reads
// what arrived since the last pass, lets a leader decide or watch its
// assignees, echoes the new messages and, when one calls for an answer, plays
// a turn (prompt, provider, clean-up, pass or post).
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "api/api_client.h"
#include "runner/runner_context.h"

namespace tw {

// How a pass failed: the bus error it ended with and, when that error was the
// post of an answer now kept to be posted again, when that will be at the
// earliest, for the failure's log line: "la respuesta a #{seq} en «{title}» se enviará de nuevo
// pasados al menos {n} s.", n being the wait in seconds before that post.
// Only "at least" holds: the post goes at the first pass after the wait whose
// read succeeds, and the pauses of failed reads (of this conversation or of
// others that end the cycle before it) come on top. Empty otherwise.
struct PassFailure : ApiError {
  std::string resend;
};

// What the agent is reported doing: its state, the conversation it concerns
// (none for the agent as a whole) and the note.
struct ShownActivity {
  RunnerState state = RunnerState::idle;
  std::optional<std::string> conversation;
  std::string note;
};

// What the agent is shown doing while an answer is kept for conversation `id`:
// delivering it, or in error with its last post's failure once it is late.
// None when no answer is kept there.
std::optional<ShownActivity> kept_answer_activity(const std::string& id,
                                                  const ConversationState& state);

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
// landed or no longer applies. One dropped unsent (the conversation decided or
// out of turns, a new round, or a newer message to answer once it is late)
// says so in the log, since its last failure said it would go again, and ends
// its turn: the agent is reported "idle", unless an answer kept in another
// conversation still fails, whose activity `elsewhere` is then reported again.
// Never looks at the agent's stop signal.
std::expected<void, PassFailure> conversation_pass(
    const Runner& runner, const std::string& id, ConversationState& state,
    const std::optional<ShownActivity>& elsewhere = std::nullopt);

// The run lets go of a conversation that its listing no longer has: an answer
// still kept for it ends unsent, said in the log, and the agent is reported
// "idle", as after any other turn, with no conversation named (it is no longer
// in that one), or, while an answer kept elsewhere still fails, doing that.
void leave_conversation(const Runner& runner, ConversationState& state,
                        const std::optional<ShownActivity>& elsewhere = std::nullopt);

}  // namespace tw
