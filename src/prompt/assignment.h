// How @mentions in conversation messages are read: an agent's current
// assignment, the aliases a text mentions, and the line that reports what an
// assignee has delivered. Pure functions: no input/output, no state.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace tw {

// The part of one message addressed to an agent.
struct Assignment {
  std::string from;  // author of the message that carried it
  std::string text;  // the segments addressed to the agent, joined with "\n"
};

// The newest message after the agent's own last message that addresses it
// (system messages and its own never do), cut to the segments meant for it:
// each line that mentions the agent, from the line start (or from the mention
// when another alias was named earlier on the line) to the end of its
// paragraph, followed by paragraphs made only of list items, and never past the
// next mention of another alias. `messages` are oldest first.
//
// `from`, when given, is where the candidates begin in place of the agent's
// own last message: a turn for a message that arrived while the agent's
// previous answer was on its way looks from after the message it answered.
std::optional<Assignment> extract_assignment(std::string_view alias,
                                             std::span<const json> messages,
                                             std::optional<std::size_t> from = std::nullopt);

// The alias of every "@alias" mention in `text`, in text order, repeats kept.
// Mentions are lower-case: "@Revisor" mentions nobody, "@reVisor" mentions re.
std::vector<std::string> mentioned_aliases(std::string_view text);

// "@{alias} en #{seq}, #{seq}..." for the messages of `alias` in the list, in
// list order; no value when the alias wrote none of them.
std::optional<std::string> delivery_entry(std::span<const json> messages, std::string_view alias);

}  // namespace tw
