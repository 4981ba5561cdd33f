// The service's records that travel in bus answers, with their readers. A
// reader never fails: a missing member or one of another JSON type reads as an
// empty text, an empty list, an empty record or 0 (texts through json_str,
// which never converts). Integer members whose absence callers must tell apart
// from 0 are optional.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace tw {

// One conversation as "conv-list" and the map list it.
struct ConversationSummary {
  std::string id;
  std::string title;
  std::string role;      // the caller's role: "moderator" or "member"
  std::string last_seq;  // decimal digits, kept as text
  std::optional<std::int64_t> idle_secs;
  std::string kind;   // "debate" or "group" (map only)
  std::string state;  // "open" or "closed" (map only)
};

struct Participant {
  std::string alias;
  std::string role;  // "moderator" or "member"
  std::string kind;  // "human" or "agent"
  std::string provider;
  std::string model;
  std::optional<std::int64_t> seen_secs;
  std::string activity;
  std::string activity_conversation;
  std::optional<std::int64_t> activity_secs;
};

struct Conversation {
  std::string id;
  std::string title;
  std::string kind;
  std::string state;  // "open", or "closed" once a decision was recorded
  std::int64_t round = 0;
  std::int64_t max_turns = 0;  // 0: no limit
  std::int64_t turn_count = 0;
  std::string role;    // the caller's role
  std::string leader;  // empty when there is none
  std::string decision;
  std::string decided_by;
  std::string decided_at;
  std::string created_by;
  std::string last_seq;
  std::vector<Participant> participants;
};

struct ConversationMessage {
  std::string seq;  // decimal digits, compared as a number, kept as text
  std::string from;
  std::string kind;  // "message", "proposal", "objection", "decision" or "system"
  std::string text;
  std::int64_t round = 0;
  std::string at;
  std::optional<std::int64_t> age_secs;
};

// The answer of "conv-read"; a missing conversation reads as an empty record.
struct ConversationRead {
  Conversation conversation;
  std::vector<ConversationMessage> messages;  // oldest first
};

struct MapAgent {
  std::string alias;
  std::string kind;
  std::string provider;
  std::string model;
  std::string seen;
  std::string activity;
  std::string activity_note;
  std::string activity_conversation;
  std::string activity_at;
  std::optional<std::string> wake_at;  // present only when a text
  std::optional<std::int64_t> wake_secs;
  std::optional<std::string> wake_by;  // present only when a text (empty included)
};

struct MapEvent {
  std::string id;
  std::string conversation;
  std::string actor;
  std::string type;
  std::string detail;
  std::string at;
};

// The answer of "map".
struct MapSnapshot {
  std::string me;
  std::vector<MapAgent> agents;
  std::vector<MapEvent> events;  // oldest first
  std::vector<ConversationSummary> conversations;
  std::map<std::string, std::int64_t> interventions;
};

// One element of the "my-agents" answer.
struct AccountAgent {
  std::string alias;
  std::string provider;
  std::string model;
  std::string kind;  // "human" for a person
};

// The member `key` when it is a JSON integer within the signed 64-bit range;
// absent when missing, of another type, written with a fraction or exponent,
// or out of range.
std::optional<std::int64_t> json_opt_i64(const json& value, std::string_view key);

ConversationSummary read_conversation_summary(const json& value);
// The "conversations" member of a "conv-list" answer.
std::vector<ConversationSummary> read_conversation_list(const json& answer);
Participant read_participant(const json& value);
Conversation read_conversation(const json& value);
ConversationMessage read_message(const json& value);
ConversationRead read_conversation_read(const json& answer);
MapAgent read_map_agent(const json& value);
MapEvent read_map_event(const json& value);
MapSnapshot read_map_snapshot(const json& answer);
// The "agents" member of a "my-agents" answer.
std::vector<AccountAgent> read_account_agents(const json& answer);

}  // namespace tw
