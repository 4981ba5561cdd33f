#include "runner/conversation_pass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "api/api_client.h"
#include "support/runner_world.h"
#include "util/regex.h"
#include "util/utf8.h"

namespace tw {
namespace {

using test::Reply;
using test::RunnerWorld;
using test::ScriptedModel;

std::vector<std::string> actions(const test::FakeService& service) {
  std::vector<std::string> names;
  for (const auto& request : service.requests()) names.push_back(request.action());
  return names;
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// dev-1 takes part in «T» (id "t1") with the person ana and the agent dev-2.
class PassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world.service.add_agent("dev-2");
    world.service.add_conversation(
        {.id = "t1", .title = "T", .members = {"dev-1", "dev-2"}, .max_turns = max_turns});
    world.service.clear_requests();
  }

  std::expected<void, ApiError> pass() { return conversation_pass(runner, "t1", state); }
  std::vector<std::string> events() const { return world.events.describe(); }
  void forget() {
    world.service.clear_requests();
    world.events.clear();
  }

  std::int64_t max_turns = 0;
  ScriptedModel model;
  RunnerWorld world;
  Runner runner = world.scripted_runner("dev-1", model);
  ConversationState state{.title = "T"};
};

TEST_F(PassTest, NoNewMessagesKeepsTheCursorAndLogsNothing) {
  world.service.add_message("t1", "ana", "hola @dev-1");
  state.after = "1";
  ASSERT_TRUE(pass());
  EXPECT_EQ(actions(world.service), std::vector<std::string>{"conv-read"});
  EXPECT_EQ(state.after, "1");
  EXPECT_TRUE(events().empty());
}

TEST_F(PassTest, OnlySystemOrOwnMessagesAreNeitherEchoedNorAnswered) {
  world.service.add_message("t1", "sistema", "dev-2 se unió @dev-1", "system");
  world.service.add_message("t1", "dev-1", "mi aporte");
  world.service.add_message("t1", "dev-2", "@dev-1 aviso", "system");
  ASSERT_TRUE(pass());
  EXPECT_EQ(actions(world.service), std::vector<std::string>{"conv-read"});
  EXPECT_EQ(state.after, "3");
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(model.prompts().empty());
}

TEST_F(PassTest, EchoShowsTheFirstLineCutTo140Characters) {
  world.service.add_message("t1", "ana", repeat("é", 500) + "\r\nsegunda\ntercera");
  world.service.add_message("t1", "dev-2", "uno\r\ndos");
  world.service.add_message("t1", "dev-2", "");
  world.service.add_message("t1", "dev-2", "aviso", "system");
  model.answer("PASO");
  ASSERT_TRUE(pass());
  EXPECT_EQ(world.events.lines(), (std::vector<std::string>{
                                      "[t1] #1 ana: " + repeat("é", 140),
                                      "[t1] #2 dev-2: uno",
                                      "[t1] #3 dev-2: ",
                                      "[t1] #4 dev-2: aviso",
                                      "◆ pensando la respuesta a #3 en «T»…",
                                      "· paso: nada nuevo que aportar.",
                                  }));
}

TEST_F(PassTest, DecidedConversationWaitsForAPerson) {
  world.service.add_message("t1", "ana", "@dev-1 ¿algo más?");
  world.service.set_conversation_state("t1", "closed");
  ASSERT_TRUE(pass());
  EXPECT_EQ(actions(world.service), std::vector<std::string>{"conv-read"});
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "log msg dev-1 [t1] #1 ana: @dev-1 ¿algo más?",
                          "log info dev-1 · «T» está decidida; espero a que una persona escriba.",
                      }));
}

class ExhaustedPassTest : public PassTest {
 protected:
  ExhaustedPassTest() { max_turns = 3; }
};

TEST_F(ExhaustedPassTest, ThreeOfThreeTurnsWaitsForAPerson) {
  for (int i = 0; i < 3; ++i) world.service.add_message("t1", "dev-2", "@dev-1 turno");
  ASSERT_EQ(world.service.conversation("t1")->turn_count, 3);
  ASSERT_TRUE(pass());
  EXPECT_EQ(actions(world.service), std::vector<std::string>{"conv-read"});
  EXPECT_EQ(world.events.lines().back(),
            "· margen agotado en «T»; espero un mensaje de una persona.");
}

TEST_F(PassTest, NoTurnLimitIsNeverExhausted) {
  for (int i = 0; i < 5; ++i) world.service.add_message("t1", "dev-2", "@dev-1 turno");
  model.answer("hecho");
  ASSERT_TRUE(pass());
  EXPECT_EQ(world.service.request_count("conv-post"), 1u);
}

TEST_F(PassTest, OwnNewestMessageEndsTheTurnQuietly) {
  world.service.add_message("t1", "ana", "@dev-1 revisa");
  world.service.add_message("t1", "dev-1", "ya está");
  ASSERT_TRUE(pass());
  EXPECT_EQ(actions(world.service), (std::vector<std::string>{"conv-read", "conv-read"}));
  EXPECT_EQ(events(), std::vector<std::string>{"log msg dev-1 [t1] #1 ana: @dev-1 revisa"});
}

TEST_F(PassTest, ProviderErrorIsLoggedAndReported) {
  world.service.add_message("t1", "ana", "@dev-1 revisa");
  model.fail("modelo no encontrado");
  ASSERT_TRUE(pass());
  EXPECT_EQ(world.service.request_count("conv-post"), 0u);
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "log msg dev-1 [t1] #1 ana: @dev-1 revisa",
                          "status dev-1 thinking: responde a #1 de ana",
                          "log think dev-1 ◆ pensando la respuesta a #1 en «T»…",
                          "log error dev-1 ✖ Ollama: modelo no encontrado",
                          "status dev-1 error: Ollama: modelo no encontrado",
                      }));
  EXPECT_EQ(world.service.agent("dev-1")->activity, "error");
}

TEST_F(PassTest, PassingAnswersAreNotPosted) {
  for (std::string answer : {"", "Paso.", "paso, nada que añadir", "<think>no sé</think>"}) {
    forget();
    world.service.add_message("t1", "ana", "@dev-1 ¿qué opinas?");
    model.answer(answer);
    ASSERT_TRUE(pass());
    EXPECT_EQ(world.service.request_count("conv-post"), 0u) << answer;
    const std::string seq = state.after;
    EXPECT_EQ(events(), (std::vector<std::string>{
                            "log msg dev-1 [t1] #" + seq + " ana: @dev-1 ¿qué opinas?",
                            "status dev-1 thinking: responde a #" + seq + " de ana",
                            "log think dev-1 ◆ pensando la respuesta a #" + seq + " en «T»…",
                            "status dev-1 passed: sin aporte nuevo a #" + seq,
                            "log info dev-1 · paso: nada nuevo que aportar.",
                        }));
  }
}

TEST_F(PassTest, AnswersThatMerelyBeginWithPasoArePosted) {
  for (std::string answer : {"Pasos a seguir: reiniciar.", "pasó algo raro"}) {
    forget();
    world.service.add_message("t1", "ana", "@dev-1 ¿qué hago?");
    model.answer(answer);
    ASSERT_TRUE(pass());
    auto posts = world.service.requests_for("conv-post");
    ASSERT_EQ(posts.size(), 1u) << answer;
    EXPECT_EQ(json_str(posts[0].json_body(), "text"), answer);
  }
}

TEST_F(PassTest, LongAnswerIsPostedCut) {
  world.service.add_message("t1", "ana", "@dev-1 explícalo todo");
  model.answer(repeat("x", 5000));
  ASSERT_TRUE(pass());
  auto posts = world.service.requests_for("conv-post");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(json_str(posts[0].json_body(), "text"), repeat("x", 3799) + "…");
}

TEST_F(PassTest, RefusedPostIsLoggedWithTheServiceMessageOnly) {
  world.service.add_message("t1", "ana", "@dev-1 revisa");
  model.answer("listo");
  world.service.script("conv-post", Reply::error(409, "Se agotó el margen."));
  ASSERT_TRUE(pass());
  EXPECT_EQ(events(),
            (std::vector<std::string>{
                "log msg dev-1 [t1] #1 ana: @dev-1 revisa",
                "status dev-1 thinking: responde a #1 de ana",
                "log think dev-1 ◆ pensando la respuesta a #1 en «T»…",
                "status dev-1 replying: entrega respuesta a #1",
                "log info dev-1 · el orquestador no aceptó la intervención: Se agotó el margen.",
                "status dev-1 idle: turno rechazado por el orquestador",
            }));
  EXPECT_FALSE(state.unsent);
}

TEST_F(PassTest, PostRefusedWithAnotherClientErrorEndsThePassAndIsNotSentAgain) {
  world.service.add_message("t1", "ana", "@dev-1 revisa");
  model.answer("listo");
  world.service.script("conv-post", Reply::error(404, "No participas en esa conversación."));
  auto result = pass();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().status, 404);
  EXPECT_FALSE(state.unsent);
  // Nobody may take the agent for still delivering.
  EXPECT_EQ(events().back(), "status dev-1 error: No participas en esa conversación. (HTTP 404)");
  EXPECT_EQ(world.service.agent("dev-1")->activity, "error");
  forget();
  ASSERT_TRUE(pass());
  EXPECT_EQ(actions(world.service), std::vector<std::string>{"conv-read"});
}

// Without the kept answer the agent's work would be lost: the cursor is
// already past the message it answered.
TEST_F(PassTest, AnswerUnsentForAServerErrorIsSentAgainWithTheSameKey) {
  world.service.add_message("t1", "ana", "@dev-1 revisa");
  model.answer("mi respuesta");
  world.service.script("conv-post", Reply::error(500, "Error interno."));
  auto result = pass();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().status, 500);
  ASSERT_TRUE(state.unsent);
  std::string first_body = world.service.requests_for("conv-post").at(0).body;

  // Until its wait is over, the passes only read.
  forget();
  world.advance(std::chrono::seconds(9));
  ASSERT_TRUE(pass());
  EXPECT_EQ(actions(world.service), std::vector<std::string>{"conv-read"});

  forget();
  world.advance(std::chrono::seconds(1));
  ASSERT_TRUE(pass());
  auto sent = world.service.requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].action(), "conv-read");
  EXPECT_EQ(sent[1].action(), "conv-post");
  EXPECT_EQ(sent[1].body, first_body);
  EXPECT_EQ(sent[2].action(), "activity");
  EXPECT_EQ(events(), (std::vector<std::string>{"log ok dev-1 ✔ entregó #2 en «T».",
                                                "status dev-1 idle: entregó #2"}));
  EXPECT_FALSE(state.unsent);
  EXPECT_EQ(model.prompts().size(), 1u);

  forget();
  ASSERT_TRUE(pass());
  EXPECT_EQ(actions(world.service), std::vector<std::string>{"conv-read"});
  EXPECT_EQ(world.service.conversation("t1")->messages.size(), 2u);
}

// A service that keeps failing posts gets the same answer again, never one
// made anew, at waits that double from 10 s up to a minute; the agent is
// reported in error once its fourth post got no verdict.
TEST_F(PassTest, AnUnsentAnswerIsPostedAgainUnchangedAtWaitsThatDoubleUpToAMinute) {
  world.service.add_message("t1", "ana", "@dev-1 revisa");
  model.answer("mi respuesta");
  world.service.script("conv-post", Reply::dropped());
  world.service.script_always("conv-post", Reply::error(503, "Ocupado."));
  std::vector<int> posted_at;  // seconds after the first pass, passes every 5 s
  for (int second = 0; second <= 400; second += 5) {
    const auto before = world.service.request_count("conv-post");
    (void)pass();
    if (world.service.request_count("conv-post") > before) posted_at.push_back(second);
    world.advance(std::chrono::seconds(5));
  }
  EXPECT_EQ(posted_at, (std::vector<int>{0, 10, 30, 70, 130, 190, 250, 310, 370}));
  const auto posts = world.service.requests_for("conv-post");
  for (const auto& post : posts) EXPECT_EQ(post.body, posts[0].body);
  EXPECT_EQ(model.prompts().size(), 1u);
  auto all = events();
  EXPECT_EQ(std::count(all.begin(), all.end(), "status dev-1 error: Ocupado. (HTTP 503)"), 1);
  EXPECT_EQ(world.service.agent("dev-1")->activity, "error");

  // Once the service takes posts again, the answer lands at its next post,
  // a minute after the last one, and is not posted after that.
  world.service.clear_scripts();
  posted_at.clear();
  for (int second = 405; second <= 500; second += 5) {
    const auto before = world.service.request_count("conv-post");
    (void)pass();
    if (world.service.request_count("conv-post") > before) posted_at.push_back(second);
    world.advance(std::chrono::seconds(5));
  }
  EXPECT_EQ(posted_at, std::vector<int>{430});
  ASSERT_EQ(world.service.conversation("t1")->messages.size(), 2u);
  EXPECT_EQ(world.service.conversation("t1")->messages.at(1).text, "mi respuesta");
  EXPECT_EQ(events().back(), "status dev-1 idle: entregó #2");
  EXPECT_FALSE(state.unsent);
}

// The fourth post without a verdict reports the agent in error, a call that
// may take the service's whole time limit. The wait before the next post
// counts from after it, when the failure's log line is written, so that post
// comes no sooner than the line announces.
TEST_F(PassTest, TheWaitAnnouncedAfterALateAnswersReportCountsFromItsEnd) {
  using namespace std::chrono_literals;
  world.service.add_message("t1", "ana", "@dev-1 revisa");
  model.answer("mi respuesta");
  world.service.script_always("conv-post", Reply::error(500, "Error interno."));
  // Posts at 0, 10 and 30 s; the fourth, at 70 s, makes the answer late.
  for (int second = 0; second < 70; second += 10) {
    (void)pass();
    world.advance(10s);
  }
  ASSERT_EQ(world.service.request_count("conv-post"), 3u);
  const auto reports = world.service.request_count("activity");
  world.service.script("activity", Reply::model_after(std::chrono::milliseconds::max()));
  std::expected<void, PassFailure> fourth;
  std::thread passing([&] { fourth = conversation_pass(runner, "t1", state); });
  bool reporting = false;
  for (int i = 0; i < 10'000 && !reporting; ++i) {
    reporting = world.service.request_count("activity") > reports;
    if (!reporting) std::this_thread::sleep_for(1ms);
  }
  world.advance(20s);  // what the report takes
  world.service.release();
  passing.join();
  ASSERT_TRUE(reporting);
  ASSERT_FALSE(fourth);
  EXPECT_EQ(fourth.error().resend,
            "la respuesta a #1 en «T» se enviará de nuevo pasados al menos 60 s.");
  EXPECT_EQ(world.service.agent("dev-1")->activity, "error");

  world.advance(59s);
  (void)pass();
  EXPECT_EQ(world.service.request_count("conv-post"), 4u);
  world.advance(1s);
  (void)pass();
  EXPECT_EQ(world.service.request_count("conv-post"), 5u);
}

// How the answer to #1 comes late: what the service answers its first posts,
// or an agent that works on #1 while #2 arrives.
struct LateAnswerCase {
  std::string name;
  std::vector<Reply> first_posts;
  std::size_t posts;  // all posts made: an answer that shows in a read is not posted again
  bool slow_agent = false;
};

// rs-1 is asked "@rs-1 uno" (#1); "@rs-1 dos" (#2) arrives before the answer
// to #1 lands, which puts that answer after it.
void play_late_answer(const LateAnswerCase& c) {
  ScriptedModel model;
  RunnerWorld world;
  Runner runner = world.scripted_runner("rs-1", model);
  world.service.add_conversation({.id = "t1", .title = "T", .members = {"rs-1"}});
  world.service.add_message("t1", "ana", "@rs-1 uno");
  ConversationState state{.title = "T", .after = "0"};
  model.answer("mi respuesta");
  for (const Reply& reply : c.first_posts) world.service.script("conv-post", reply);

  if (c.slow_agent) {
    model.hold();
    std::expected<void, ApiError> first;
    std::thread pass([&] { first = conversation_pass(runner, "t1", state); });
    const bool ran = model.await_runs(1);
    world.advance(std::chrono::seconds(8));
    world.service.add_message("t1", "ana", "@rs-1 dos");
    model.release();
    pass.join();
    ASSERT_TRUE(ran);
    // A post without a verdict ends the pass, to be sent again.
    ASSERT_EQ(first.has_value(), c.first_posts.empty());
  } else {
    EXPECT_FALSE(conversation_pass(runner, "t1", state));
    world.service.add_message("t1", "ana", "@rs-1 dos");
  }
  for (int i = 0; i < 12; ++i) {
    (void)conversation_pass(runner, "t1", state);
    world.advance(std::chrono::seconds(10));
  }

  // Every message of the agent answers a different one: one answer each.
  std::map<std::string, int> answers_by_key;
  auto conversation = world.service.conversation("t1");
  for (const auto& m : conversation->messages) {
    if (m.from == "rs-1") ++answers_by_key[m.key];
  }
  EXPECT_EQ(answers_by_key, (std::map<std::string, int>{{"rs-1-r1-s1", 1}, {"rs-1-r1-s2", 1}}));
  // The answer to #1 went out again unchanged, with the same key.
  auto posts = world.service.requests_for("conv-post");
  ASSERT_EQ(posts.size(), c.posts);
  for (std::size_t i = 0; i + 1 < posts.size(); ++i) EXPECT_EQ(posts[i].body, posts[0].body);
  EXPECT_EQ(json_str(posts.back().json_body(), "key"), "rs-1-r1-s2");
  // The agent worked twice, the second time with #2 as its assignment.
  auto prompts = model.prompts();
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_NE(prompts[1].find("TU ENCARGO (de ana). "), std::string::npos) << prompts[1];
  EXPECT_TRUE(prompts[1].ends_with("@rs-1 dos\n\nEscribe solo tu intervención, en español."))
      << prompts[1];
  EXPECT_EQ(world.service.agent("rs-1")->activity, "idle");
}

// A message that arrives while the agent's answer is on its way (the answer
// delayed by the service or by the agent itself) lies before that answer once
// it lands. It is answered all the same, once, and so is every other message.
TEST(LateAnswers, EveryMentionAnsweredOnce) {
  Reply too_many = Reply::error(429, "Demasiadas peticiones.");
  too_many.headers.emplace_back("Retry-After", "5");
  const std::vector<LateAnswerCase> cases = {
      {"post answered 500, sent again", {Reply::error(500, "Error interno.")}, 3},
      {"post answered 429, sent again", {too_many}, 3},
      {"post answered 408, sent again", {Reply::error(408, "Tiempo agotado.")}, 3},
      {"post without an answer, sent again", {Reply::dropped()}, 3},
      {"two refusals before it is taken", {too_many, Reply::error(503, "Ocupado.")}, 4},
      {"slow agent, its post taken but its answer cut", {Reply::cut_model_answer()}, 2, true},
      {"slow agent", {}, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    play_late_answer(c);
  }
}

// r1 (echo) takes part in «C» ("c1") with ana, who asked "@r1 uno" (#1) and
// got r1's answer (#2); the cursor stands at #2. Unlimited turns unless
// `max_turns` says otherwise.
class MentionWorld {
 public:
  explicit MentionWorld(std::int64_t max_turns = 0) {
    world.service.add_conversation(
        {.id = "c1", .title = "C", .members = {"r1"}, .max_turns = max_turns});
    world.service.add_message("c1", "ana", "@r1 uno");
    world.service.add_message("c1", "r1", "respuesta a uno");
    world.service.clear_requests();
  }

  std::expected<void, ApiError> pass() { return conversation_pass(runner, "c1", state); }
  // The keys of r1's posts, in order.
  std::vector<std::string> keys() const {
    std::vector<std::string> found;
    const auto conversation = world.service.conversation("c1");
    for (const auto& m : conversation->messages)
      if (m.from == "r1" && !m.key.empty()) found.push_back(m.key);
    return found;
  }
  long lines(std::string_view line) const {
    auto all = world.events.lines();
    return std::count(all.begin(), all.end(), line);
  }

  RunnerWorld world;
  Runner runner = world.echo_runner("r1");
  ConversationState state{.title = "C", .after = "2"};
};

struct FaultCase {
  std::string name;
  Reply reply;
};

// The service's own answer to a read.
Reply read_ok() {
  return Reply::model_after(std::chrono::milliseconds(0));
}

// The faults of a read: it fails, or its answer holds nothing readable.
Reply server_error() {
  return Reply::error(500, "Error interno.");
}
Reply not_json() {
  return Reply::raw(200, R"({"conversation": {"id": "c1")", "application/json");
}
Reply without_messages() {
  return Reply::json_body(200, {{"conversation", {{"id", "c1"}, {"state", "open"}}}});
}
// Messages but no conversation record: nothing tells whether it is decided.
Reply without_conversation() {
  return Reply::json_body(200, {{"messages", json::array()}});
}

struct ReadSequence {
  std::string name;
  // The answers to the reads, in the order they are made (the pass's own
  // read, then its turn's read when it gets that far); later reads get the
  // service's own answer.
  std::vector<Reply> reads;
  int answered_on;  // the pass, counting from 1, whose reads all succeed
};

// The cursor is already past the mention once the pass's own read brought it,
// and the passes after it read nothing new: the mention must be kept through
// every read that fails or cannot be read, wherever it fails, and never taken
// for a decided conversation.
TEST(FailedTurnRead, TheMentionIsAnsweredOnceOnTheFirstPassWhoseReadsSucceed) {
  const std::vector<ReadSequence> cases = {
      {"turn's read: server error", {read_ok(), server_error()}, 2},
      {"turn's read: dropped connection", {read_ok(), Reply::dropped()}, 2},
      {"turn's read: not JSON", {read_ok(), not_json()}, 2},
      {"turn's read: JSON without messages", {read_ok(), without_messages()}, 2},
      {"pass's own read: server error", {server_error()}, 2},
      {"pass's own read: dropped connection", {Reply::dropped()}, 2},
      {"pass's own read: not JSON", {not_json()}, 2},
      {"pass's own read: JSON without messages", {without_messages()}, 2},
      {"turn's read cut, then the next pass's own read cut",
       {read_ok(), Reply::cut_model_answer(), Reply::cut_model_answer()},
       3},
      {"turn's read fails, then the next pass's own read has no conversation",
       {read_ok(), server_error(), without_conversation()},
       3},
      {"turn's read not JSON, then the next pass's own read without messages",
       {read_ok(), not_json(), without_messages()},
       3},
      {"turn's read fails twice", {read_ok(), server_error(), read_ok(), Reply::dropped()}, 3},
      {"pass's own read fails twice", {not_json(), Reply::dropped()}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MentionWorld w;
    for (const Reply& reply : c.reads) w.world.service.script("conv-read", reply);
    w.world.service.add_message("c1", "ana", "@r1 dos");
    for (int n = 1; n < c.answered_on; ++n) {
      auto failed = w.pass();
      EXPECT_FALSE(failed) << "pass " << n;
      EXPECT_TRUE(w.keys().empty()) << "pass " << n;
    }
    ASSERT_TRUE(w.pass());
    EXPECT_EQ(w.keys(), std::vector<std::string>{"r1-r1-s3"});
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(w.pass());
    EXPECT_EQ(w.keys(), std::vector<std::string>{"r1-r1-s3"});
    EXPECT_FALSE(w.state.turn_due);
    EXPECT_EQ(w.state.after, "4");
    // Shown once, answered once, never taken for decided.
    EXPECT_EQ(w.lines("[c1] #3 ana: @r1 dos"), 1);
    EXPECT_EQ(w.lines("◆ pensando la respuesta a #3 en «C»…"), 1);
    for (const auto& line : w.world.events.lines())
      EXPECT_EQ(line.find("decidida"), std::string::npos) << line;
  }
}

// An answer that holds nothing readable is a failed read, said plainly.
TEST(FailedTurnRead, AnUnreadableReadFailsThePassWithItsOwnWords) {
  for (const Reply& reply : {not_json(), without_messages(), without_conversation()}) {
    MentionWorld w;
    w.world.service.script("conv-read", reply);
    w.world.service.add_message("c1", "ana", "@r1 dos");
    auto failed = w.pass();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "Respuesta inesperada del servidor. (HTTP 200)");
    EXPECT_EQ(w.state.after, "2");
    EXPECT_TRUE(w.world.events.lines().empty());
  }
}

TEST(FailedTurnRead, AMessageForSomeoneElseIsNotKept) {
  MentionWorld w;
  w.world.service.script("conv-read", read_ok());
  w.world.service.script("conv-read", server_error());
  w.world.service.add_message("c1", "ana", "@r2 ¿lo miras tú?");
  EXPECT_FALSE(w.pass());
  w.world.service.clear_requests();
  ASSERT_TRUE(w.pass());
  EXPECT_EQ(actions(w.world.service), std::vector<std::string>{"conv-read"});
}

// Once the answer went out, what fails after it never brings the turn back:
// the agent works once and its answer lands once.
TEST(FailedTurnRead, ATurnThatReachedItsPostIsNotPlayedAgain) {
  const std::vector<FaultCase> cases = {
      {"post taken, its answer not JSON, sent again", Reply::cut_model_answer()},
      {"post answered not JSON, not taken, sent again",
       Reply::raw(200, "<html>OK</html>", "text/html")},
      {"post answered without its seq, not taken, sent again",
       Reply::json_body(200, {{"ok", true}})},
      {"post without an answer, sent again", Reply::dropped()},
      {"post answered 500, sent again", Reply::error(500, "Error interno.")},
  };
  for (const auto& fault : cases) {
    SCOPED_TRACE(fault.name);
    MentionWorld w;
    w.world.service.script("conv-post", fault.reply);
    w.world.service.add_message("c1", "ana", "@r1 dos");
    for (int i = 0; i < 3; ++i) {
      (void)w.pass();
      w.world.advance(std::chrono::seconds(10));
    }
    EXPECT_EQ(w.keys(), std::vector<std::string>{"r1-r1-s3"});
    EXPECT_EQ(w.lines("◆ pensando la respuesta a #3 en «C»…"), 1);
  }
}

struct PostFaults {
  std::string name;
  std::vector<Reply> posts;  // the answers to the posts, in order
  bool answered;             // the mention ends up answered
};

// None of the first posts of the answer to a mention gets a verdict from the
// service (no answer, a server error, an answer that cannot be read): the
// cursor is past the mention and nothing new comes, so the answer is kept and
// posted again, unchanged and under the same key, until the service takes it.
// The agent works once. An answer that did land (its answer cut) shows in the
// next read: it is delivered, said once, and not posted again. One the
// service refused stays refused.
TEST(FailedPost, AMentionWhoseAnswerGotNoVerdictIsAnsweredLater) {
  const Reply server_error = Reply::error(500, "Error interno.");
  const std::vector<PostFaults> cases = {
      {"four server errors", {server_error, server_error, server_error, server_error}, true},
      {"no answer, a page, JSON without its seq, busy",
       {Reply::dropped(), Reply::raw(200, "<html>OK</html>", "text/html"),
        Reply::json_body(200, {{"ok", true}}), Reply::error(503, "Ocupado.")},
       true},
      {"taken with its answer cut, then three server errors",
       {Reply::cut_model_answer(), server_error, server_error, server_error},
       true},
      {"a server error, then refused",
       {server_error, Reply::error(400, "Texto no válido.")},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MentionWorld w;
    for (const Reply& reply : c.posts) w.world.service.script("conv-post", reply);
    w.world.service.add_message("c1", "ana", "@r1 dos");
    EXPECT_FALSE(w.pass());
    for (int i = 0; i < 18; ++i) {
      w.world.advance(std::chrono::seconds(10));
      (void)w.pass();
    }
    EXPECT_FALSE(w.state.unsent);
    EXPECT_EQ(w.keys(),
              c.answered ? std::vector<std::string>{"r1-r1-s3"} : std::vector<std::string>{});
    EXPECT_EQ(w.lines("◆ pensando la respuesta a #3 en «C»…"), 1);
    EXPECT_FALSE(w.state.turn_due);
    if (c.answered) {
      EXPECT_EQ(w.lines("✔ entregó #4 en «C»."), 1);
      EXPECT_EQ(w.world.events.lines().back(), "✔ entregó #4 en «C».");
      EXPECT_EQ(w.world.events.describe().back(), "status r1 idle: entregó #4");
    }
  }
}

// What happens in the conversation while the answer to "@r1 dos" (#3) has
// been posted four times without a verdict, and what the case expects once
// the service takes posts again.
struct MovedOn {
  std::string name;
  std::function<void(MentionWorld&)> change;
  std::vector<std::string> keys;       // r1's posts that landed, in order
  std::vector<std::string> delivered;  // the "✔" lines
  std::map<std::string, long> runs;    // the agent's runs by the message they answer
  bool posted_after = false;           // the answer to #3 is posted after the change
};

// Before a late answer is posted again, the conversation's read tells whether
// it still applies: a newer mention or a new round replaces it with a turn of
// its own; a decided conversation, an agent that left it or the answer found
// landed in the read end its posts.
TEST(FailedPost, ALateAnswerIsPostedAgainOnlyWhileItStillApplies) {
  const std::vector<MovedOn> cases = {
      {"nothing", [](MentionWorld&) {}, {"r1-r1-s3"}, {"✔ entregó #4 en «C»."}, {{"#3", 1}}, true},
      {"a newer mention",
       [](MentionWorld& w) { w.world.service.add_message("c1", "ana", "@r1 tres"); },
       {"r1-r1-s4"},
       {"✔ entregó #5 en «C»."},
       {{"#3", 1}, {"#4", 1}}},
      {"a new round",
       [](MentionWorld& w) { w.world.service.open_round("c1"); },
       {"r1-r2-s3"},
       {"✔ entregó #4 en «C»."},
       {{"#3", 2}}},
      {"the conversation decided",
       [](MentionWorld& w) { w.world.service.set_conversation_state("c1", "closed"); },
       {},
       {},
       {{"#3", 1}}},
      {"the agent left it",
       [](MentionWorld& w) {
         w.world.service.script_always("conv-read", Reply::error(404, "No participas."));
       },
       {},
       {},
       {{"#3", 1}}},
      {"the answer shows in the read",
       [](MentionWorld& w) {
         const auto post = w.world.service.requests_for("conv-post").at(0).json_body();
         w.world.service.add_message("c1", "r1", json_str(post, "text"));
       },
       {},
       {"✔ entregó #4 en «C»."},
       {{"#3", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MentionWorld w;
    w.world.service.script_always("conv-post", Reply::error(500, "Error interno."));
    w.world.service.add_message("c1", "ana", "@r1 dos");
    // Posts at 0, 10, 30 and 70 s; the next would come at 130 s.
    for (int second = 0; second <= 80; second += 10) {
      (void)w.pass();
      w.world.advance(std::chrono::seconds(10));
    }
    ASSERT_EQ(w.world.service.request_count("conv-post"), 4u);
    w.world.service.clear_scripts();
    c.change(w);
    for (int i = 0; i < 18; ++i) {
      (void)w.pass();
      w.world.advance(std::chrono::seconds(10));
    }
    EXPECT_EQ(w.keys(), c.keys);
    std::vector<std::string> delivered;
    for (const auto& line : w.world.events.lines())
      if (line.starts_with("✔")) delivered.push_back(line);
    EXPECT_EQ(delivered, c.delivered);
    for (const auto& [seq, runs] : c.runs)
      EXPECT_EQ(w.lines("◆ pensando la respuesta a " + seq + " en «C»…"), runs) << seq;
    const auto posts = w.world.service.requests_for("conv-post");
    EXPECT_EQ(std::count_if(posts.begin() + 4, posts.end(),
                            [&](const auto& post) { return post.body == posts[0].body; }),
              c.posted_after ? 1 : 0);
  }
}

// An answer kept while its posts got no verdict ends with its turn once the
// conversation stops taking it (decided, or its turns used up): the agent is
// reported waiting, as after any other turn, instead of staying on
// "replying" (or, once late, on "error") until someone writes again.
TEST(FailedPost, AnAnswerDroppedOnItsWayLeavesTheAgentWaiting) {
  struct Case {
    std::string name;
    std::size_t failed_posts;  // before the change: 1 while on its way, 4 once late
    std::function<void(MentionWorld&)> change;
  };
  const auto decide = [](MentionWorld& w) {
    w.world.service.set_conversation_state("c1", "closed");
  };
  // Two messages of another agent use up the conversation's two turns.
  const auto use_up = [](MentionWorld& w) {
    w.world.service.add_message("c1", "r2", "nota");
    w.world.service.add_message("c1", "r2", "otra nota");
  };
  const std::vector<Case> cases = {
      {"decided while on its way", 1, decide},
      {"turns used up while on its way", 1, use_up},
      {"decided once late", 4, decide},
      {"turns used up once late", 4, use_up},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MentionWorld w(2);
    w.world.service.script_always("conv-post", Reply::error(500, "Error interno."));
    w.world.service.add_message("c1", "ana", "@r1 dos");
    // Posts at 0, 10, 30 and 70 s.
    for (int second = 0; w.world.service.request_count("conv-post") < c.failed_posts;
         second += 10) {
      ASSERT_LT(second, 100);
      (void)w.pass();
      w.world.advance(std::chrono::seconds(10));
    }
    ASSERT_EQ(w.world.service.agent("r1")->activity, c.failed_posts < 4 ? "replying" : "error");
    w.world.events.clear();
    c.change(w);
    for (int i = 0; i < 3; ++i) {
      (void)w.pass();
      w.world.advance(std::chrono::seconds(10));
    }
    EXPECT_FALSE(w.state.unsent);
    EXPECT_EQ(w.world.service.request_count("conv-post"), c.failed_posts);
    std::vector<std::string> statuses;
    for (const auto& line : w.world.events.describe())
      if (line.starts_with("status ")) statuses.push_back(line);
    EXPECT_EQ(statuses, std::vector<std::string>{
                            "status r1 idle: respuesta a #3 sin entregar; espera a una persona"});
    EXPECT_EQ(w.lines("· respuesta a #3 en «C» sin entregar; espera a una persona."), 1);
    const auto agent = w.world.service.agent("r1");
    EXPECT_EQ(agent->activity, "idle");
    EXPECT_EQ(agent->activity_note, "respuesta a #3 sin entregar; espera a una persona");
    EXPECT_EQ(agent->activity_conversation, "c1");
  }
}

// A mention that arrives while the answer to an earlier one is on its way is
// owed a turn, which waits for that answer. Once the answer is late, the owed
// turn replaces it at the next pass, though that pass reads nothing new: the
// turn is made with the whole conversation in view, and the late answer is
// not posted again over it.
TEST(FailedPost, ATurnOwedWhileTheAnswerWasOnItsWayReplacesItOnceLate) {
  MentionWorld w;
  w.world.service.script_always("conv-post", Reply::error(500, "Error interno."));
  w.world.service.add_message("c1", "ana", "@r1 dos");
  EXPECT_FALSE(w.pass());
  w.world.service.add_message("c1", "ana", "@r1 tres");
  // Passes every 10 s: the one at 10 s reads #4, which waits; the posts at
  // 10, 30 and 70 s fail too, the last of them making the answer late.
  for (int second = 10; second <= 70; second += 10) {
    w.world.advance(std::chrono::seconds(10));
    (void)w.pass();
  }
  ASSERT_EQ(w.world.service.request_count("conv-post"), 4u);
  ASSERT_EQ(w.state.turn_due, "4");
  ASSERT_EQ(w.lines("[c1] #4 ana: @r1 tres"), 1);
  w.world.service.clear_scripts();
  w.world.events.clear();
  for (int i = 0; i < 12; ++i) {
    w.world.advance(std::chrono::seconds(10));
    (void)w.pass();
  }
  EXPECT_EQ(w.keys(), std::vector<std::string>{"r1-r1-s4"});
  EXPECT_EQ(w.world.service.request_count("conv-post"), 5u);
  EXPECT_EQ(w.lines("◆ pensando la respuesta a #4 en «C»…"), 1);
  EXPECT_EQ(w.world.events.describe().back(), "status r1 idle: entregó #5");
  EXPECT_FALSE(w.state.unsent);
  EXPECT_FALSE(w.state.turn_due);
}

// A conversation that the service keeps at its newest messages: what the run
// remembers of its answers stays within them, however many it gives.
TEST(LongRun, RemembersOnlyTheAnswersStillInTheConversation) {
  MentionWorld w;
  w.world.service.keep_last_messages(6);
  for (int i = 0; i < 12; ++i) {
    w.world.service.add_message("c1", "ana", "@r1 pregunta " + std::to_string(i));
    ASSERT_TRUE(w.pass());
  }
  EXPECT_EQ(w.lines("◆ pensando la respuesta a #25 en «C»…"), 1);
  // The six messages of the last turn's read, and the answer posted after it.
  EXPECT_LE(w.state.answers.answered.size() + w.state.answers.posts.size(), 7u);
  // Still none answered twice once the older answers are forgotten.
  w.world.service.clear_requests();
  ASSERT_TRUE(w.pass());
  EXPECT_EQ(actions(w.world.service), std::vector<std::string>{"conv-read"});
}

TEST_F(PassTest, ARestartedRunKeepsToTheAgentsNewestMessage) {
  world.service.add_message("t1", "ana", "@dev-1 uno");
  world.service.add_message("t1", "ana", "@dev-1 dos");
  world.service.add_message("t1", "dev-1", "respuesta a uno");
  ASSERT_TRUE(pass());
  EXPECT_EQ(actions(world.service), (std::vector<std::string>{"conv-read", "conv-read"}));
  EXPECT_TRUE(model.prompts().empty());
}

TEST_F(PassTest, TheAgentKeyNeverReachesALine) {
  world.service.add_message("t1", "ana", "@dev-1 revisa");
  model.answer("listo");
  std::string key = world.key_of("dev-1");
  world.service.script("conv-post", Reply::error(409, "Llave " + key + " sin turno."));
  ASSERT_TRUE(pass());
  world.service.add_message("t1", "ana", "@dev-1 otra vez");
  world.service.script("conv-post", Reply::error(500, "Fallo con la llave " + key));
  auto failed = pass();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message.find(key), std::string::npos) << failed.error().message;
  for (const auto& line : events()) EXPECT_EQ(line.find(key), std::string::npos) << line;
}

// dev-1 in «T», round 2, answers a person's message #5 over loopback with the
// echo provider.
TEST(PassEndToEnd, OnePassAnswersAndTheNextReadsOnly) {
  RunnerWorld world;
  Runner runner = world.echo_runner("dev-1");
  world.service.add_conversation({.id = "t1", .title = "T", .members = {"dev-1"}, .round = 2});
  for (int i = 1; i <= 4; ++i)
    world.service.add_message("t1", "ana", "mensaje " + std::to_string(i));
  world.service.add_message("t1", "ana", "@dev-1 revisa el login\nsegunda línea");
  world.service.clear_requests();
  ConversationState state{.title = "T", .after = "4"};

  ASSERT_TRUE(conversation_pass(runner, "t1", state));

  auto sent = world.service.requests();
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[0].body, R"({"action":"conv-read","after":"4","alias":"dev-1","id":"t1"})");
  EXPECT_EQ(sent[1].body, R"({"action":"conv-read","alias":"dev-1","id":"t1"})");
  EXPECT_EQ(
      sent[2].body,
      R"({"action":"activity","alias":"dev-1","conversation":"t1","note":"responde a #5 de ana","state":"thinking"})");
  EXPECT_EQ(
      sent[3].body,
      R"({"action":"activity","alias":"dev-1","conversation":"t1","note":"entrega respuesta a #5","state":"replying"})");
  std::string text = json_str(sent[4].json_body(), "text");
  static const Regex echo(
      R"(\[eco de dev-1\] recibí la instrucción \([1-9][0-9]* caracteres de contexto\)\.)");
  EXPECT_TRUE(echo.full_match(text)) << text;
  EXPECT_EQ(sent[4].body,
            bus_request_body("conv-post", "dev-1",
                             json{{"id", "t1"}, {"key", "dev-1-r2-s5"}, {"text", text}}));
  EXPECT_EQ(
      sent[5].body,
      R"({"action":"activity","alias":"dev-1","conversation":"t1","note":"entregó #6","state":"idle"})");

  EXPECT_EQ(world.events.describe(), (std::vector<std::string>{
                                         "log msg dev-1 [t1] #5 ana: @dev-1 revisa el login",
                                         "status dev-1 thinking: responde a #5 de ana",
                                         "log think dev-1 ◆ pensando la respuesta a #5 en «T»…",
                                         "status dev-1 replying: entrega respuesta a #5",
                                         "log ok dev-1 ✔ entregó #6 en «T».",
                                         "status dev-1 idle: entregó #6",
                                     }));
  EXPECT_EQ(state.after, "5");

  world.service.clear_requests();
  world.events.clear();
  ASSERT_TRUE(conversation_pass(runner, "t1", state));
  auto second = world.service.requests();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].body, R"({"action":"conv-read","after":"5","alias":"dev-1","id":"t1"})");
  EXPECT_TRUE(world.events.describe().empty());
  EXPECT_EQ(state.after, "6");
}

}  // namespace
}  // namespace tw
