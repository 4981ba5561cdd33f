#include "runner/bus_answers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw {
namespace {

const json kOpen = {{"id", "c1"}, {"state", "open"}};

std::expected<BusAnswer, ApiError> answered(json body) {
  return BusAnswer{std::move(body), 200};
}

// What the runner reads of each answer: `readable` answers give their data,
// the others the unreadable answer's failure.
TEST(BusAnswers, AnAnswerWithoutWhatTheRunnerReadsIsAFailedCall) {
  struct Case {
    std::string name;
    json body;
    bool readable;
  };
  const json messages = json::array({{{"seq", "1"}, {"from", "ana"}}});
  const std::vector<Case> reads = {
      {"a whole read", {{"conversation", kOpen}, {"messages", messages}}, true},
      {"a read of nothing new", {{"conversation", kOpen}, {"messages", json::array()}}, true},
      {"a decided conversation",
       {{"conversation", {{"state", "closed"}}}, {"messages", json::array()}},
       true},
      {"not JSON", json(), false},
      {"a list", json::array({1, 2}), false},
      {"without messages", {{"conversation", kOpen}}, false},
      {"messages not a list", {{"conversation", kOpen}, {"messages", "no"}}, false},
      {"without the conversation", {{"messages", messages}}, false},
      {"a conversation that is not a record",
       {{"conversation", "c1"}, {"messages", messages}},
       false},
      {"a conversation without its state",
       {{"conversation", {{"id", "c1"}}}, {"messages", messages}},
       false},
  };
  for (const auto& c : reads) {
    SCOPED_TRACE(c.name);
    auto read = conversation_read(answered(c.body));
    ASSERT_EQ(read.has_value(), c.readable);
    if (c.readable) {
      EXPECT_EQ(read->conversation, c.body["conversation"]);
      EXPECT_EQ(json(read->messages), c.body["messages"]);
    } else {
      EXPECT_EQ(read.error().display(), "Respuesta inesperada del servidor. (HTTP 200)");
      EXPECT_TRUE(is_unreadable(read.error()));
    }
  }

  const std::vector<Case> listings = {
      {"conversations", {{"conversations", {{{"id", "c1"}, {"title", "Uno"}}}}}, true},
      {"no conversation", {{"conversations", json::array()}}, true},
      {"not JSON", json(), false},
      {"without the list", {{"ok", true}}, false},
      {"a list that is not one", {{"conversations", {{"id", "c1"}}}}, false},
  };
  for (const auto& c : listings) {
    SCOPED_TRACE(c.name);
    auto listed = listed_conversations(answered(c.body));
    ASSERT_EQ(listed.has_value(), c.readable);
    if (c.readable)
      EXPECT_EQ(listed->size(), c.body["conversations"].size());
    else
      EXPECT_TRUE(is_unreadable(listed.error()));
  }

  const std::vector<Case> posts = {
      {"a seq", {{"seq", "7"}}, true},
      {"not JSON", json(), false},
      {"without the seq", {{"ok", true}}, false},
      {"an empty seq", {{"seq", ""}}, false},
      {"a number", {{"seq", 7}}, false},
  };
  for (const auto& c : posts) {
    SCOPED_TRACE(c.name);
    auto seq = new_message_seq(answered(c.body));
    ASSERT_EQ(seq.has_value(), c.readable);
    if (c.readable)
      EXPECT_EQ(*seq, "7");
    else
      EXPECT_TRUE(is_unreadable(seq.error()));
  }
}

// A call that failed keeps its own error: a server error or no answer is not
// an unreadable answer, and the run treats each by its status.
TEST(BusAnswers, AFailedCallKeepsItsOwnError) {
  for (const ApiError& error :
       {ApiError{"Error interno.", 500}, ApiError{"No se pudo contactar el servidor.", 0},
        ApiError{"No participas.", 404}}) {
    SCOPED_TRACE(error.display());
    std::expected<BusAnswer, ApiError> failed = std::unexpected(error);
    EXPECT_EQ(conversation_read(failed).error().display(), error.display());
    EXPECT_EQ(listed_conversations(failed).error().display(), error.display());
    EXPECT_EQ(new_message_seq(failed).error().status, error.status);
    EXPECT_FALSE(is_unreadable(error));
  }
}

}  // namespace
}  // namespace tw
