// Small questions asked of the service's conversation records (messages and
// participants, read as plain JSON) by the prompt, the attachments, the web
// step and the runner. Aliases are compared byte for byte, case-sensitively.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/json.h"

namespace tw {

// The conversation's "participants" list; empty when it is missing or not a list.
std::span<const json> participants_of(const json& conversation);

// The message's "from" is not `alias` and its "kind" is not "system".
bool is_foreign_message(std::string_view alias, const json& message);

// A foreign message whose "text" contains `needle` ("@" + alias) as a plain
// substring, so "@revisora" also counts for revisor.
bool mentions_alias(std::string_view alias, std::string_view needle, const json& message);

// The message's "from" is not `alias` (system messages count as not own).
bool is_not_own(std::string_view alias, const json& message);

// No message of the list comes from `alias`; an empty list gives true.
bool has_no_message_from(std::span<const json> messages, std::string_view alias);

// The participant's "kind" is "human".
bool is_human(const json& participant);

// The "kind" of the first participant named `alias` (empty when that member is
// missing); no value when nobody in the conversation has that alias.
std::optional<std::string> participant_kind(const json& conversation, std::string_view alias);

// Some participant named `alias` has "kind" "human".
bool is_human_participant(const json& conversation, std::string_view alias);

// The participant's "activitySecs" when it is a JSON integer within the signed
// 64-bit range (negative values kept); no value otherwise.
std::optional<std::int64_t> activity_secs(const json& participant);

// The member `key` when it is a JSON integer within the signed 64-bit range;
// no value when it is missing, a fraction, another type or too big.
std::optional<std::int64_t> json_integer(const json& value, std::string_view key);

}  // namespace tw
