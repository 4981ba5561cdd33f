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
// landed or no longer applies. Never looks at the agent's stop signal.
std::expected<void, ApiError> conversation_pass(const Runner& runner, const std::string& id,
                                                ConversationState& state);

}  // namespace tw
