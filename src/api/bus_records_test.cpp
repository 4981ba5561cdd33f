/*
 * Checks the readers of api/bus_records.h, and the payloads and catalogue of api/bus_actions.h,
 * against literal JSON documents. The record tests feed in wrong types, missing members and
 * non-object elements to show that reading never fails and never converts between text and number.
 * The action tests compare dumped payloads text for text and look names up exactly. Every
 * table-driven loop streams its input document into the failure message, so a failing case names
 * itself.
 */
#include "api/bus_records.h"

#include <gtest/gtest.h>

#include "api/bus_actions.h"

namespace tw {
namespace {

// The table covers the edges of the integer rule. The largest int64 is kept while one more is
// absent, and whole numbers written with a fraction or an exponent (2.0, 6e2) are absent too.
TEST(JsonOptI64, TellsAMissingIntegerFromZero) {
  struct Case {
    const char* doc;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {R"({"n":0})", 0},
      {R"({"n":-5})", -5},
      {R"({"n":9223372036854775807})", INT64_MAX},
      {R"({"n":9223372036854775808})", std::nullopt},
      {R"({"n":1.5})", std::nullopt},
      {R"({"n":2.0})", std::nullopt},
      {R"({"n":6e2})", std::nullopt},
      {R"({"n":"600"})", std::nullopt},
      {R"({"n":null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  // Each parsed document is asked for "n". The last case is a top-level array, which holds no
  // members and so gives nullopt.
  for (const auto& c : cases) EXPECT_EQ(json_opt_i64(json::parse(c.doc), "n"), c.expected) << c.doc;
}

// The second element puts numbers where texts belong and a text where a number belongs. The third
// element is not an object at all, yet it still becomes a record.
TEST(ConversationList, ReadsSummariesAndNeverConverts) {
  auto list = read_conversation_list(json::parse(R"({"conversations":[
      {"id":"c1","title":"Diseño","role":"moderator","lastSeq":"12","idleSecs":30},
      {"id":7,"title":null,"lastSeq":12,"idleSecs":"30"},
      "not an object"]})"));
  // The count is three, not two, because the text element is read rather than dropped.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, "c1");
  EXPECT_EQ(list[0].title, "Diseño");
  EXPECT_EQ(list[0].role, "moderator");
  EXPECT_EQ(list[0].last_seq, "12");
  EXPECT_EQ(list[0].idle_secs, 30);
  // A number where a text belongs is not turned into text.
  EXPECT_EQ(list[1].id, "");
  EXPECT_EQ(list[1].last_seq, "");
  // The text "30" is not turned into the number 30.
  EXPECT_EQ(list[1].idle_secs, std::nullopt);
  EXPECT_EQ(list[2].id, "");

  // An object in place of the list, a missing member, a top-level null and a top-level array each
  // give an empty list.
  for (const char* doc : {R"({"conversations":{}})", R"({})", "null", R"([])"})
    EXPECT_TRUE(read_conversation_list(json::parse(doc)).empty()) << doc;
}

TEST(ConversationReadAnswer, MissingMembersReadAsEmpty) {
  // Each document breaks the answer in a different way: messages as an object, as null or as text,
  // conversation as an array, or no object at all.
  for (const char* doc : {R"({})", R"({"messages":{"seq":"1"}})", R"({"messages":null})", "null",
                          R"({"conversation":[],"messages":"x"})"}) {
    auto read = read_conversation_read(json::parse(doc));
    EXPECT_TRUE(read.messages.empty()) << doc;
    EXPECT_EQ(read.conversation.id, "") << doc;
    EXPECT_EQ(read.conversation.round, 0) << doc;
    EXPECT_TRUE(read.conversation.participants.empty()) << doc;
  }
}

// Reads a complete answer. It includes a second participant and a second message that lack most
// members, which checks defaults inside nested lists.
TEST(ConversationReadAnswer, ReadsEveryMember) {
  auto read = read_conversation_read(json::parse(R"({
    "conversation":{"id":"c1","title":"T","kind":"debate","state":"open","round":2,
      "maxTurns":3,"turnCount":1.0,"role":"moderator","leader":"dev-1","decision":"",
      "createdBy":"ana","lastSeq":"9",
      "participants":[{"alias":"dev-2","role":"member","kind":"agent","provider":"claude",
        "model":"haiku","seenSecs":151,"activity":"thinking","activityConversation":"c1",
        "activitySecs":1199},{"alias":"ana","kind":"human"}]},
    "messages":[{"seq":"8","from":"ana","kind":"message","text":"@dev-2 revisa","round":2,
      "at":"2026-01-01T00:00:00Z","ageSecs":1300},{"seq":9}]})"));
  const auto& c = read.conversation;
  EXPECT_EQ(c.kind, "debate");
  EXPECT_EQ(c.round, 2);
  EXPECT_EQ(c.max_turns, 3);
  EXPECT_EQ(c.turn_count, 0);  // a fraction is not an integer
  EXPECT_EQ(c.leader, "dev-1");
  EXPECT_EQ(c.created_by, "ana");
  ASSERT_EQ(c.participants.size(), 2u);
  EXPECT_EQ(c.participants[0].seen_secs, 151);
  EXPECT_EQ(c.participants[0].activity_secs, 1199);
  EXPECT_EQ(c.participants[0].activity_conversation, "c1");
  // The second participant has no seenSecs, so the optional stays empty instead of reading as 0.
  EXPECT_EQ(c.participants[1].seen_secs, std::nullopt);
  ASSERT_EQ(read.messages.size(), 2u);
  EXPECT_EQ(read.messages[0].text, "@dev-2 revisa");
  EXPECT_EQ(read.messages[0].age_secs, 1300);
  // seq given as the number 9 reads as empty text.
  EXPECT_EQ(read.messages[1].seq, "");
}

// The three agents carry a full wake mark, every wake member of the wrong type, and a null text
// member, in that order.
TEST(MapSnapshotAnswer, WakeMarksKeepTheirPresence) {
  auto map = read_map_snapshot(json::parse(R"({"me":"ana",
    "agents":[{"alias":"dev-1","wakeAt":"w1","wakeSecs":-5,"wakeBy":""},
              {"alias":"dev-2","wakeAt":3,"wakeSecs":1.5,"wakeBy":null},
              {"alias":"dev-3","activityConversation":null}],
    "events":[{"id":"e1","type":"agent.wake","detail":"dev-1"}],
    "conversations":[{"id":"c1","kind":"group","state":"closed"}],
    "interventions":{"dev-1":4,"dev-2":"4","dev-3":1.5}})"));
  EXPECT_EQ(map.me, "ana");
  ASSERT_EQ(map.agents.size(), 3u);
  EXPECT_EQ(map.agents[0].wake_at, "w1");
  EXPECT_EQ(map.agents[0].wake_secs, -5);
  EXPECT_EQ(map.agents[0].wake_by, "");  // an empty text is still a text
  EXPECT_EQ(map.agents[1].wake_at, std::nullopt);
  EXPECT_EQ(map.agents[1].wake_secs, std::nullopt);
  EXPECT_EQ(map.agents[1].wake_by, std::nullopt);
  // A null where a text belongs reads as empty.
  EXPECT_EQ(map.agents[2].activity_conversation, "");
  ASSERT_EQ(map.events.size(), 1u);
  EXPECT_EQ(map.events[0].detail, "dev-1");
  ASSERT_EQ(map.conversations.size(), 1u);
  EXPECT_EQ(map.conversations[0].state, "closed");
  // Of the three counts, only the integer one survives.
  EXPECT_EQ(map.interventions, (std::map<std::string, std::int64_t>{{"dev-1", 4}}));

  // Wrong container types for agents and interventions leave both empty. The absent me and events
  // members read as empty as well.
  auto empty = read_map_snapshot(json::parse(R"({"agents":"x","interventions":[]})"));
  EXPECT_TRUE(empty.agents.empty());
  EXPECT_TRUE(empty.interventions.empty());
}

// Missing members such as model read as empty, and provider keeps its case as given.
TEST(AccountAgents, ReadsTheAgentsList) {
  auto agents = read_account_agents(json::parse(
      R"({"agents":[{"alias":"dev-1","provider":"Claude","kind":"agent"},{"alias":"ana","kind":"human"}]})"));
  ASSERT_EQ(agents.size(), 2u);
  EXPECT_EQ(agents[0].provider, "Claude");
  EXPECT_EQ(agents[0].model, "");
  EXPECT_EQ(agents[1].kind, "human");
}

// The expected texts list keys alphabetically rather than in the order the builders write them;
// agent_create writes provider before label. The comparison therefore depends on json_dump's key
// order.
TEST(BusActions, RequestMembers) {
  struct Case {
    json payload;
    const char* dumped;
  } cases[] = {
      {bus::device_start("PC sala"), R"({"label":"PC sala"})"},
      {bus::device_poll("p1"), R"({"pollToken":"p1"})"},
      {bus::agent_create("dev-1", "codex", "gpt-5", "PC sala"),
       R"({"agentAlias":"dev-1","label":"PC sala","model":"gpt-5","provider":"codex"})"},
      {bus::agent_key_new("dev-1", "PC sala"), R"({"agentAlias":"dev-1","label":"PC sala"})"},
      {bus::join("claude", ""), R"({"kind":"agent","model":"","provider":"claude"})"},
      {bus::ping_listening({}), R"({"listening":[]})"},
      {bus::ping_listening({"a", "b"}), R"({"listening":["a","b"]})"},
      {bus::conv_read("c1"), R"({"id":"c1"})"},
      {bus::conv_read("c1", "12"), R"({"after":"12","id":"c1"})"},
      {bus::conv_post("c1", "hola", "dev-1-r2-s17"),
       R"({"id":"c1","key":"dev-1-r2-s17","text":"hola"})"},
      {bus::conv_decide("c1", "Se hace."), R"({"id":"c1","text":"Se hace."})"},
      {bus::conv_wake("c1", "dev-2"), R"({"id":"c1","member":"dev-2"})"},
  };
  // The comparison is on exact text, so both spacing and key order count.
  for (const auto& c : cases) EXPECT_EQ(json_dump(c.payload), c.dumped);
}

// Lookup is case-sensitive, so "Map" fails, and a name outside the catalogue finds nothing.
TEST(BusActions, CatalogueLooksUpExactNames) {
  ASSERT_TRUE(bus::find_action("conv-post").has_value());
  EXPECT_EQ(bus::find_action("conv-post")->credential, bus::Credential::agent_or_device);
  EXPECT_EQ(bus::find_action("map")->credential, bus::Credential::device);
  EXPECT_EQ(bus::find_action("device-poll")->credential, bus::Credential::none);
  EXPECT_FALSE(bus::find_action("Map").has_value());
  EXPECT_FALSE(bus::find_action("session").has_value());
}

}  // namespace
}  // namespace tw
