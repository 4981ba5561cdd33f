#include "runner/message_choice.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "runner/leader.h"

namespace tw {
namespace {

json message(std::string seq, std::string from, std::string text, std::string kind = "message",
             std::int64_t age = 0) {
  return {{"seq", seq}, {"from", from}, {"text", text}, {"kind", kind}, {"ageSecs", age}};
}

// ana is a person; dev-1, dev-2, dev-3 and lead are agents.
json conversation(std::string leader = "") {
  return {{"leader", leader},
          {"participants",
           {{{"alias", "ana"}, {"kind", "human"}},
            {{"alias", "dev-1"}, {"kind", "agent"}},
            {{"alias", "dev-2"}, {"kind", "agent"}},
            {{"alias", "dev-3"}, {"kind", "agent"}},
            {{"alias", "lead"}, {"kind", "agent"}}}}};
}

// The seq of the chosen message, "" for none.
std::string chosen(std::string_view alias, const json& record, const std::vector<json>& messages,
                   const std::set<std::string>& gave_up = {}) {
  const json* m = message_to_answer(alias, record, messages, gave_up);
  return m ? json_str(*m, "seq") : "";
}

TEST(MessageToAnswer, Rules) {
  struct Case {
    std::string name;
    std::string leader;
    std::vector<json> messages;
    std::string expected;
    std::set<std::string> gave_up = {};
  };
  const std::vector<Case> cases = {
      {"nothing after the agent's own message",
       "",
       {message("1", "ana", "@dev-1 revisa"), message("2", "dev-1", "hecho")},
       ""},
      {"only messages after the agent's own count",
       "",
       {message("1", "ana", "@dev-1 revisa"), message("2", "dev-1", "hecho"),
        message("3", "ana", "gracias @dev-2")},
       ""},
      {"the newest mention wins",
       "",
       {message("1", "ana", "@dev-1 a"), message("2", "dev-2", "@dev-1 b"),
        message("3", "dev-2", "nada")},
       "2"},
      {"system and own messages are never candidates",
       "",
       {message("1", "ana", "@dev-1 a"), message("2", "sistema", "@dev-1 b", "system")},
       "1"},
      {"a longer alias is not a mention", "", {message("1", "ana", "@dev-10 mira")}, ""},
      {"a person writing to the agent and to another leader leaves it to the leader",
       "lead",
       {message("1", "ana", "@dev-1 @lead mirad esto")},
       ""},
      {"the same message from an agent is answered",
       "lead",
       {message("1", "dev-2", "@dev-1 @lead mirad esto")},
       "1"},
      {"an author who is not a participant is not a person",
       "lead",
       {message("1", "visita", "@dev-1 @lead mirad esto")},
       "1"},
      {"without a leader a person's message to two agents is answered",
       "",
       {message("1", "ana", "@dev-1 @dev-2 mirad")},
       "1"},
      {"a message to nobody is answered when nobody leads",
       "",
       {message("1", "ana", "¿alguien?")},
       "1"},
      {"a message to nobody is left to another leader",
       "lead",
       {message("1", "ana", "¿alguien?")},
       ""},
      {"a message to nobody is answered by the leader",
       "dev-1",
       {message("1", "ana", "¿alguien?")},
       "1"},
      {"the newest foreign message to someone else stops the fallback",
       "",
       {message("1", "ana", "¿alguien?"), message("2", "ana", "@dev-2 tú")},
       ""},
      {"the leader waits for its assignees",
       "dev-1",
       {message("1", "ana", "@dev-1 organiza"), message("2", "dev-1", "@dev-2 haz X"),
        message("3", "dev-3", "opino")},
       ""},
      {"the leader goes on once the assignee was given up",
       "dev-1",
       {message("1", "ana", "@dev-1 organiza"), message("2", "dev-1", "@dev-2 haz X"),
        message("3", "dev-3", "opino")},
       "3",
       {"dev-2"}},
      {"the leader answers once everyone delivered",
       "dev-1",
       {message("1", "dev-1", "@dev-2 haz X"), message("2", "dev-2", "hecho @dev-1")},
       "2"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(chosen("dev-1", conversation(c.leader), c.messages, c.gave_up), c.expected) << c.name;
}

// What this run answered changes where the choice looks, and only that: a
// message that arrived while an answer was on its way (the answer landing
// after it) is still chosen; other own messages still bound the choice; and a
// new run, which answered nothing, keeps to the agent's newest message.
TEST(MessageToAnswer, AfterTheRunsOwnAnswers) {
  struct Case {
    std::string name;
    std::vector<json> messages;
    RunAnswers answers;
    std::string expected;
    std::string leader = "";
  };
  const json uno = message("1", "ana", "@dev-1 uno");
  const json dos = message("2", "ana", "@dev-1 dos");
  const json answer_to_uno = message("3", "dev-1", "respuesta a uno");
  const std::vector<Case> cases = {
      {"a mention that came while the answer was on its way",
       {uno, dos, answer_to_uno},
       {{"1"}, {"3"}},
       "2"},
      {"a new run keeps to the agent's newest message", {uno, dos, answer_to_uno}, {}, ""},
      {"a post whose seq never came back bounds the choice",
       {uno, dos, answer_to_uno},
       {{"1"}, {}},
       ""},
      {"the answered message gone from the read: the newest own message bounds",
       {dos, answer_to_uno},
       {{"1"}, {"3"}},
       ""},
      {"a message to nobody that came meanwhile is answered as the newest",
       {uno, message("2", "ana", "otra cosa"), answer_to_uno},
       {{"1"}, {"3"}},
       "2"},
      {"the mention wins over a newer message to nobody",
       {uno, dos, answer_to_uno, message("4", "ana", "hola")},
       {{"1"}, {"3"}},
       "2"},
      {"nothing answered twice, however many answers landed late",
       {uno, dos, answer_to_uno, message("4", "dev-1", "respuesta a dos"),
        message("5", "ana", "@dev-2 tú")},
       {{"1", "2"}, {"3", "4"}},
       ""},
      {"a decision of the agent bounds the choice",
       {uno, dos, answer_to_uno, message("4", "dev-1", "decidido", "decision"),
        message("5", "ana", "nueva ronda")},
       {{"1"}, {"3"}},
       "5",
       "dev-1"},
      {"other rules stay: a person's message to this agent and the leader is the leader's",
       {uno, message("2", "ana", "@dev-1 @lead mirad"), answer_to_uno},
       {{"1"}, {"3"}},
       "",
       "lead"},
      {"system messages after the answer change nothing",
       {uno, dos, answer_to_uno, message("4", "sistema", "@dev-1 entra", "system")},
       {{"1"}, {"3"}},
       "2"},
  };
  for (const auto& c : cases) {
    const json* m = message_to_answer("dev-1", conversation(c.leader), c.messages, {}, c.answers);
    EXPECT_EQ(m ? json_str(*m, "seq") : "", c.expected) << c.name;
  }
}

// Which message of an incremental read stays due until a turn about it runs.
TEST(MessageDue, AmongTheMessagesJustRead) {
  struct Case {
    std::string name;
    std::vector<json> read;
    RunAnswers answers;
    std::string expected;  // "" for none
    std::string leader = "";
  };
  const json dos = message("2", "ana", "@dev-1 dos");
  const json answer_to_uno = message("3", "dev-1", "respuesta a uno");
  const std::vector<Case> cases = {
      {"a mention", {dos}, {}, "2"},
      {"a mention of someone else", {message("2", "ana", "@dev-2 ¿lo miras?")}, {}, ""},
      {"a message to nobody when nobody leads", {message("2", "ana", "¿alguien?")}, {}, "2"},
      {"a message to nobody when another agent leads",
       {message("2", "ana", "¿alguien?")},
       {},
       "",
       "lead"},
      {"a message to nobody followed by one to someone else",
       {message("2", "ana", "¿alguien?"), message("3", "ana", "@dev-2 tú")},
       {},
       ""},
      {"a mention before this run's late answer to an older one",
       {dos, answer_to_uno},
       {{"1"}, {"3"}},
       "2"},
      {"a mention already answered by this run",
       {dos, message("3", "dev-1", "respuesta a dos")},
       {{"2"}, {"3"}},
       ""},
      {"a mention before the agent's own message of another run",
       {dos, message("3", "dev-1", "otra cosa")},
       {},
       ""},
      {"system messages only", {message("2", "sistema", "@dev-1 entra", "system")}, {}, ""},
  };
  for (const auto& c : cases) {
    auto due = message_due("dev-1", conversation(c.leader), c.read, {}, c.answers);
    EXPECT_EQ(due.value_or(""), c.expected) << c.name;
  }
}

TEST(MessageChoice, SmallReaders) {
  std::vector<json> messages = {message("1", "ana", "a"), message("2", "dev-1", "b"),
                                message("3", "ana", "c", "system")};
  const json* last = last_non_system(messages);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(json_str(*last, "seq"), "2");
  EXPECT_EQ(is_from(last, "dev-1"), true);
  EXPECT_EQ(is_from(last, "dev-10"), false);
  EXPECT_EQ(is_from(nullptr, "dev-1"), std::nullopt);
  std::vector<json> only_system = {message("1", "ana", "c", "system")};
  EXPECT_EQ(last_non_system(only_system), nullptr);

  EXPECT_EQ(human_aliases(conversation()), std::vector<std::string>{"ana"});
  EXPECT_TRUE(human_aliases(json{{"participants", "nadie"}}).empty());
  EXPECT_TRUE(human_aliases(json()).empty());
}

TEST(PendingAssignees, Rules) {
  struct Case {
    std::string name;
    std::vector<json> messages;
    std::vector<std::string> assignees;  // empty: no distribution
  };
  const std::vector<Case> cases = {
      {"no message of the leader", {message("1", "ana", "@dev-2 haz")}, {}},
      {"mentions in mention order, repeats kept",
       {message("1", "dev-1", "@dev-2 haz X, @dev-3 haz Y y @dev-2 también Z")},
       {"dev-2", "dev-3", "dev-2"}},
      {"the leader itself and people are not assignees",
       {message("1", "dev-1", "@dev-1 yo coordino, @ana decide, @dev-2 revisa")},
       {"dev-2"}},
      {"any later message of an assignee is its delivery, a system one included",
       {message("1", "dev-1", "@dev-2 @dev-3 revisad"), message("2", "dev-2", "aviso", "system")},
       {"dev-3"}},
      {"everyone delivered",
       {message("1", "dev-1", "@dev-2 revisa"), message("2", "dev-2", "ok")},
       {}},
      {"a person's later message ends the watching",
       {message("1", "dev-1", "@dev-2 revisa"), message("2", "ana", "esperad")},
       {}},
      {"a person's later system message does not",
       {message("1", "dev-1", "@dev-2 revisa"), message("2", "ana", "entra", "system")},
       {"dev-2"}},
      {"an author who is not a participant does not",
       {message("1", "dev-1", "@dev-2 revisa"), message("2", "visita", "hola")},
       {"dev-2"}},
      {"only the newest message of the leader counts",
       {message("1", "dev-1", "@dev-2 revisa"), message("2", "dev-1", "@dev-3 revisa")},
       {"dev-3"}},
  };
  for (const auto& c : cases) {
    auto d = pending_assignees("dev-1", conversation("dev-1"), c.messages);
    if (c.assignees.empty()) {
      EXPECT_FALSE(d) << c.name;
    } else {
      ASSERT_TRUE(d) << c.name;
      EXPECT_EQ(d->assignees, c.assignees) << c.name;
    }
  }
}

TEST(PendingAssignees, CarriesSeqAndAge) {
  std::vector<json> messages = {message("4", "dev-1", "@dev-2 revisa", "message", 1300),
                                message("5", "dev-3", "yo no", "message", 10)};
  auto d = pending_assignees("dev-1", conversation("dev-1"), messages);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->seq, "4");
  EXPECT_EQ(d->age_secs, 1300);
  EXPECT_EQ(without_given_up({"dev-3", "dev-2", "dev-3", "dev-4"}, {"dev-2"}),
            (std::vector<std::string>{"dev-3", "dev-3", "dev-4"}));
}

}  // namespace
}  // namespace tw
