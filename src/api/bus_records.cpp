/*
 * Turns JSON bus answers into the plain records of api/bus_records.h without ever failing. Each
 * field reads its own member, each list is read element by element, and an integer is accepted
 * only when the JSON value really is an integer. member() is the single way into object members:
 * for a non-object or a missing key it returns one shared static null. Because of that, readers
 * can be nested without checks, for example the conversation inside a conv-read answer or the
 * participants inside a conversation. Texts and required integers go through json_str and
 * json_i64, and optional values go through json_opt_i64 and opt_str.
 */
#include "api/bus_records.h"

namespace tw {
namespace {

// The member `key` when `value` is an object holding it, else null.
const json& member(const json& value, std::string_view key) {
  // The null is function-local and static so that the returned reference outlives the call.
  // Nothing ever writes to it.
  static const json kNull;
  // Arrays, texts, numbers and null all count as having no members, so asking [1] for "n" gives
  // null.
  if (!value.is_object()) return kNull;
  auto it = value.find(key);
  return it == value.end() ? kNull : *it;
}

// Reader maps one element to one record. Every element is passed to it whatever its JSON type, so
// a text inside the list becomes a record of empty fields instead of being skipped.
template <typename Record, typename Reader>
std::vector<Record> read_list(const json& value, std::string_view key, Reader reader) {
  std::vector<Record> records;
  const json& list = member(value, key);
  // A missing list, or an object or text where a list belongs, reads as an empty vector.
  if (!list.is_array()) return records;
  records.reserve(list.size());
  for (const auto& element : list) records.push_back(reader(element));
  return records;
}

// The value itself when it is a JSON integer within the signed 64-bit range.
std::optional<std::int64_t> as_i64(const json& m) {
  // A parsed non-negative integer may be held as unsigned. Values above INT64_MAX, such as
  // 9223372036854775808, are refused here rather than wrapped to a negative number.
  if (m.is_number_unsigned()) {
    auto u = m.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  // Floating values fail both tests, so 2.0 and 6e2 come out absent even though they are whole
  // numbers.
  if (m.is_number_integer()) return m.get<std::int64_t>();
  return std::nullopt;
}

// Unlike json_str, this keeps an absent member apart from an empty one: "" gives an engaged empty
// string, while a missing or non-text member gives nullopt.
std::optional<std::string> opt_str(const json& value, std::string_view key) {
  const json& m = member(value, key);
  if (!m.is_string()) return std::nullopt;
  return m.get<std::string>();
}

}  // namespace

std::optional<std::int64_t> json_opt_i64(const json& value, std::string_view key) {
  return as_i64(member(value, key));
}

// lastSeq stays text, so a numeric 12 there reads as an empty string, not as "12". idleSecs is
// optional so that a missing value is not mistaken for 0.
ConversationSummary read_conversation_summary(const json& value) {
  return {
      .id = json_str(value, "id"),
      .title = json_str(value, "title"),
      .role = json_str(value, "role"),
      .last_seq = json_str(value, "lastSeq"),
      .idle_secs = json_opt_i64(value, "idleSecs"),
      .kind = json_str(value, "kind"),
      .state = json_str(value, "state"),
  };
}

std::vector<ConversationSummary> read_conversation_list(const json& answer) {
  return read_list<ConversationSummary>(answer, "conversations", read_conversation_summary);
}

Participant read_participant(const json& value) {
  return {
      .alias = json_str(value, "alias"),
      .role = json_str(value, "role"),
      .kind = json_str(value, "kind"),
      .provider = json_str(value, "provider"),
      .model = json_str(value, "model"),
      .seen_secs = json_opt_i64(value, "seenSecs"),
      .activity = json_str(value, "activity"),
      .activity_conversation = json_str(value, "activityConversation"),
      .activity_secs = json_opt_i64(value, "activitySecs"),
  };
}

// round, maxTurns and turnCount go through json_i64 and read as 0 when they are missing or not
// integers, so a turnCount of 1.0 becomes 0.
Conversation read_conversation(const json& value) {
  return {
      .id = json_str(value, "id"),
      .title = json_str(value, "title"),
      .kind = json_str(value, "kind"),
      .state = json_str(value, "state"),
      .round = json_i64(value, "round"),
      .max_turns = json_i64(value, "maxTurns"),
      .turn_count = json_i64(value, "turnCount"),
      .role = json_str(value, "role"),
      .leader = json_str(value, "leader"),
      .decision = json_str(value, "decision"),
      .decided_by = json_str(value, "decidedBy"),
      .decided_at = json_str(value, "decidedAt"),
      .created_by = json_str(value, "createdBy"),
      .last_seq = json_str(value, "lastSeq"),
      .participants = read_list<Participant>(value, "participants", read_participant),
  };
}

ConversationMessage read_message(const json& value) {
  return {
      .seq = json_str(value, "seq"),
      .from = json_str(value, "from"),
      .kind = json_str(value, "kind"),
      .text = json_str(value, "text"),
      .round = json_i64(value, "round"),
      .at = json_str(value, "at"),
      .age_secs = json_opt_i64(value, "ageSecs"),
  };
}

// When the conversation member is missing or not an object, read_conversation gets the shared null
// and returns a record with every field empty.
ConversationRead read_conversation_read(const json& answer) {
  return {
      .conversation = read_conversation(member(answer, "conversation")),
      .messages = read_list<ConversationMessage>(answer, "messages", read_message),
  };
}

// wakeAt and wakeBy go through opt_str, so an empty wakeBy still counts as present. wakeSecs keeps
// negative values, such as -5.
MapAgent read_map_agent(const json& value) {
  return {
      .alias = json_str(value, "alias"),
      .kind = json_str(value, "kind"),
      .provider = json_str(value, "provider"),
      .model = json_str(value, "model"),
      .seen = json_str(value, "seen"),
      .activity = json_str(value, "activity"),
      .activity_note = json_str(value, "activityNote"),
      .activity_conversation = json_str(value, "activityConversation"),
      .activity_at = json_str(value, "activityAt"),
      .wake_at = opt_str(value, "wakeAt"),
      .wake_secs = json_opt_i64(value, "wakeSecs"),
      .wake_by = opt_str(value, "wakeBy"),
  };
}

MapEvent read_map_event(const json& value) {
  return {
      .id = json_str(value, "id"),
      .conversation = json_str(value, "conversation"),
      .actor = json_str(value, "actor"),
      .type = json_str(value, "type"),
      .detail = json_str(value, "detail"),
      .at = json_str(value, "at"),
  };
}

MapSnapshot read_map_snapshot(const json& answer) {
  MapSnapshot snapshot{
      .me = json_str(answer, "me"),
      .agents = read_list<MapAgent>(answer, "agents", read_map_agent),
      .events = read_list<MapEvent>(answer, "events", read_map_event),
      .conversations =
          read_list<ConversationSummary>(answer, "conversations", read_conversation_summary),
      .interventions = {},
  };
  // interventions is filled after the aggregate is built so that each count can be checked on its
  // own.
  const json& counts = member(answer, "interventions");
  if (counts.is_object()) {
    // Only integer counts are kept: {"dev-1":4,"dev-2":"4","dev-3":1.5} keeps only dev-1. The
    // std::map orders the entries by alias.
    for (const auto& [alias, count] : counts.items()) {
      if (auto n = as_i64(count)) snapshot.interventions[alias] = *n;
    }
  }
  return snapshot;
}

// The element reader is an inline lambda because AccountAgent has no exported reader of its own.
std::vector<AccountAgent> read_account_agents(const json& answer) {
  return read_list<AccountAgent>(answer, "agents", [](const json& value) {
    return AccountAgent{
        .alias = json_str(value, "alias"),
        .provider = json_str(value, "provider"),
        .model = json_str(value, "model"),
        .kind = json_str(value, "kind"),
    };
  });
}

}  // namespace tw
