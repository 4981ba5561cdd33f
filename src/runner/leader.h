// The two duties of an agent that leads a conversation: watching the
// participants it handed work to (waking the silent ones, giving up on those
// that do not come back) and writing the round's decision once its turns are
// used up.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_client.h"
#include "runner/runner_context.h"
#include "util/json.h"

namespace tw {

// Thresholds of the watch.
inline constexpr std::int64_t kSeenWithinSecs = 150;
inline constexpr std::int64_t kWorkInProgressSecs = 1200;  // at work for less than this
inline constexpr std::int64_t kOverdueSecs = 1201;
inline constexpr auto kWakeSpacing = std::chrono::seconds(240);
inline constexpr std::uint32_t kMaxWakeAttempts = 2;
inline constexpr auto kWatchSpacing = std::chrono::seconds(30);
// A decision is sent with at most this many characters.
inline constexpr std::size_t kMaxDecisionChars = 2000;

// The leader's latest handing-out of work.
struct Distribution {
  std::string seq;       // of the leader's newest message
  std::int64_t age_secs = 0;
  // Aliases it @mentions that have not delivered, in mention order, repeats kept.
  std::vector<std::string> assignees;
};

// The distribution of the leader `alias`'s newest message: none when it has
// none, when a person wrote after it, or when every mentioned agent has
// written since (any message of theirs counts as a delivery).
std::optional<Distribution> pending_assignees(std::string_view alias, const json& conversation,
                                              std::span<const json> messages);

// The assignees not in `gave_up`, order and repeats kept.
std::vector<std::string> without_given_up(const std::vector<std::string>& assignees,
                                          const std::set<std::string>& gave_up);

// The paragraph a leader's turn prompt ends with while it gave up on someone.
std::string gave_up_notice(const std::set<std::string>& gave_up);

// One watch of the assignees of conversation `id`: true when it gave up on
// someone. Fails only with the error of its read.
std::expected<bool, ApiError> watch_assignees(const Runner& runner, const std::string& id,
                                              ConversationState& state);

// Writes the round's decision; every failure is logged and reported.
void decide_round(const Runner& runner, const std::string& id);

}  // namespace tw
