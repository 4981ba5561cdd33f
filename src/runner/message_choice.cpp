#include "runner/message_choice.h"

#include <algorithm>

#include "prompt/assignment.h"
#include "prompt/conversation_records.h"
#include "runner/leader.h"

namespace tw {

const json* last_non_system(std::span<const json> messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (json_str(*it, "kind") != "system") return &*it;
  }
  return nullptr;
}

std::optional<bool> is_from(const json* message, std::string_view alias) {
  if (!message) return std::nullopt;
  return json_str(*message, "from") == alias;
}

namespace {

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The position just after the agent's newest message (0 when it has none).
std::size_t after_own_newest(std::string_view alias, std::span<const json> messages) {
  for (std::size_t i = messages.size(); i > 0; --i) {
    if (json_str(messages[i - 1], "from") == alias) return i;
  }
  return 0;
}

}  // namespace

void keep_answers_within(RunAnswers& answers, std::span<const json> messages) {
  if (answers.answered.empty() && answers.posts.empty()) return;
  std::set<std::string> present;
  for (const json& message : messages) present.insert(json_str(message, "seq"));
  auto gone = [&](const std::string& seq) { return !present.contains(seq); };
  std::erase_if(answers.answered, gone);
  std::erase_if(answers.posts, gone);
}

std::size_t unanswered_from(std::string_view alias, std::span<const json> messages,
                            const RunAnswers& answers) {
  if (answers.answered.empty()) return after_own_newest(alias, messages);
  for (std::size_t i = messages.size(); i > 0; --i) {
    const json& message = messages[i - 1];
    const std::string seq = json_str(message, "seq");
    const bool known = !seq.empty();
    if (known && answers.answered.contains(seq)) return i;
    if (json_str(message, "from") != alias) continue;
    if (!known || !answers.posts.contains(seq)) return i;
  }
  return after_own_newest(alias, messages);
}

const json* message_to_answer(std::string_view alias, const json& conversation,
                              std::span<const json> messages, const std::set<std::string>& gave_up,
                              const RunAnswers& answers) {
  const std::size_t start = unanswered_from(alias, messages, answers);
  const std::string leader = json_str(conversation, "leader");

  if (leader == alias) {
    auto distribution = pending_assignees(alias, conversation, messages);
    if (distribution && !without_given_up(distribution->assignees, gave_up).empty()) return nullptr;
  }

  std::span<const json> rest = messages.subspan(start);
  if (rest.empty()) return nullptr;

  const json* candidate = nullptr;
  for (const json& message : rest) {
    if (!is_foreign_message(alias, message)) continue;
    auto mentions = mentioned_aliases(json_str(message, "text"));
    if (!contains(mentions, alias)) continue;
    // A person who writes to this agent and to another agent who leads leaves
    // the message to the leader.
    bool for_the_leader = !leader.empty() && leader != alias &&
                          participant_kind(conversation, json_str(message, "from")) == "human" &&
                          contains(mentions, leader);
    if (!for_the_leader) candidate = &message;
  }
  if (candidate) return candidate;

  for (auto it = rest.rbegin(); it != rest.rend(); ++it) {
    if (!is_foreign_message(alias, *it)) continue;
    bool addressed_to_nobody = mentioned_aliases(json_str(*it, "text")).empty();
    if (addressed_to_nobody && (leader.empty() || leader == alias)) return &*it;
    return nullptr;
  }
  return nullptr;
}

std::optional<std::string> message_due(std::string_view alias, const json& conversation,
                                       std::span<const json> read,
                                       const std::set<std::string>& gave_up,
                                       const RunAnswers& answers) {
  std::vector<json> others;
  for (const json& message : read) {
    const bool run_post =
        json_str(message, "from") == alias && answers.posts.contains(json_str(message, "seq"));
    if (!run_post) others.push_back(message);
  }
  const json* due = message_to_answer(alias, conversation, others, gave_up, answers);
  if (!due) return std::nullopt;
  return json_str(*due, "seq");
}

std::vector<std::string> human_aliases(const json& conversation) {
  std::vector<std::string> humans;
  for (const json& participant : participants_of(conversation)) {
    if (is_human(participant)) humans.push_back(json_str(participant, "alias"));
  }
  return humans;
}

}  // namespace tw
