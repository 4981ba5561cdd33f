// Which message of a conversation an agent answers, read from the service's
// raw "conv-read" answer. Aliases are compared byte for byte.
#pragma once

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace tw {

// The newest message whose "kind" is not "system"; null when there is none.
const json* last_non_system(std::span<const json> messages);

// None without a message; else whether its "from" is exactly `alias`.
std::optional<bool> is_from(const json* message, std::string_view alias);

// What one run of the agent answered in one conversation. Messages carry no
// key, so only this memory tells an answer that landed late (after messages
// that arrived while the agent worked or while its post was resent) from the
// agent's last word.
struct RunAnswers {
  // Seqs of the messages answered: the post was delivered or is being resent.
  std::set<std::string> answered;
  // Seqs the service gave those posts.
  std::set<std::string> posts;
};

// Forgets the answered messages and the posts that are not among `messages`,
// a whole read of the conversation. Seqs only grow, so one that has left the
// read never comes back into it; without this a long run would remember every
// answer it ever gave.
void keep_answers_within(RunAnswers& answers, std::span<const json> messages);

// Where the messages the agent may answer begin: after the newest message
// this run answered, looking past the run's own posts of answers; any other
// message of the agent's (a decision, a post of an earlier run) bounds them
// too. Without such a message (nothing answered in this run, or the answered
// one no longer among `messages`), after the agent's newest message, as at
// the start of a run.
std::size_t unanswered_from(std::string_view alias, std::span<const json> messages,
                            const RunAnswers& answers);

// The message the agent should answer, or null: the newest message after its
// own last one that @mentions it (a person's message that also mentions
// another agent who leads is left to that leader), else the newest foreign
// message when it mentions nobody and the agent leads or nobody does. A
// leader waits while an assignee of its latest distribution, not given up,
// has not delivered.
// The messages looked at begin at unanswered_from(): a message that arrived
// while an answer was on its way is not hidden by that answer.
const json* message_to_answer(std::string_view alias, const json& conversation,
                              std::span<const json> messages, const std::set<std::string>& gave_up,
                              const RunAnswers& answers = {});

// Among the messages of an incremental read (those after the cursor), the
// "seq" of the one the agent should answer, or none. Everything before them
// was seen already, so this run's own posts among them are looked past: an
// answer that landed late hides no message that came before it.
std::optional<std::string> message_due(std::string_view alias, const json& conversation,
                                       std::span<const json> read,
                                       const std::set<std::string>& gave_up,
                                       const RunAnswers& answers);

// The aliases of the conversation's participants whose "kind" is "human", in
// participant order.
std::vector<std::string> human_aliases(const json& conversation);

}  // namespace tw
