// The Spanish prompt of one turn: who the agent is and where it speaks, the
// round, the participants, the rules of the turn (by file-access mode and
// leadership), the recent history as untrusted data, the read-only
// attachments and web pages, the agent's assignment (or the leader's
// deliveries) and the closing instruction. Fixed down to the byte: agents'
// answers are read by the rules these lines announce.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "util/json.h"

namespace tw {

struct PromptInput {
  std::string alias;
  // The "conversation" member of the read answer; null when it was missing.
  json conversation;
  // The conversation's messages as read for the turn, oldest first.
  std::vector<json> messages;
  // The agent's role setting, as stored (not trimmed).
  std::string role;
  // The authorised folders in modes "attach" and "read"; none in mode "chat"
  // and for a leader's decision.
  std::optional<std::vector<std::string>> folders;
  // The attachment blocks in mode "attach", present even when empty; none otherwise.
  std::optional<std::vector<std::string>> attachments;
  // The page blocks ("── {label}{cut}\n{text}") when the web step ran; none otherwise.
  std::optional<std::vector<std::string>> pages;
  // Where the agent's assignment is looked for; by default after its own
  // newest message (see extract_assignment).
  std::optional<std::size_t> assignment_from;
};

// Lines joined with "\n", no line feed at the end. Never fails.
std::string build_prompt(const PromptInput& input);

}  // namespace tw
