/*
 * Exercises the leader's watch and decision through conversation_pass against a fake service and a
 * scripted model. Each test checks the log lines, the requests the service received and the
 * ConversationState left behind. LeaderTest builds a conversation led by dev-1 with two agent
 * members. Its helpers post and age the leader's distribution, mark both members as recently seen,
 * and run one pass that returns only the lines it wrote. DecisionTest gives the round three turns
 * and uses them up, so the next pass writes the decision. Time moves only through advance, so the
 * 30 s watch spacing and the 240 s wake spacing are stepped exactly.
 */
#include "runner/leader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runner/conversation_pass.h"
#include "support/runner_world.h"
#include "util/utf8.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using test::Reply;
using test::RunnerWorld;
using test::ScriptedModel;

// Builds long inputs such as the 2500-character model answer.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// dev-1 leads «T» (id "t1"), where ana handed it the work and it handed parts
// to dev-2 and dev-3. The fake clock and the service's clock move together.
class LeaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world.service.add_agent("dev-2");
    world.service.add_agent("dev-3");
    world.service.add_conversation({.id = "t1",
                                    .title = "T",
                                    .members = {"dev-1", "dev-2", "dev-3"},
                                    .leader = "dev-1",
                                    .max_turns = max_turns});
    world.service.add_message("t1", "ana", "@dev-1 organiza la revisión");
  }

  // The leader's distribution, `age` seconds ago, with the cursor past it.
  void distribute(const std::string& text, std::int64_t age) {
    // add_message returns the new message's seq, which becomes the pass's read cursor.
    state.after = std::to_string(world.service.add_message("t1", "dev-1", text));
    advance(std::chrono::seconds(age));
  }
  void advance(std::chrono::seconds by) { world.advance(by); }
  // Both assignees show signs of life, as their heartbeats would.
  void alive(std::int64_t secs_ago = 5) {
    // set_seen takes seconds since last seen, and the default 5 s is well inside kSeenWithinSecs.
    world.service.set_seen("dev-2", secs_ago);
    world.service.set_seen("dev-3", secs_ago);
  }
  // One pass; only the lines it wrote.
  std::vector<std::string> pass() {
    // Clearing first limits the returned lines to this pass.
    world.events.clear();
    auto result = conversation_pass(runner, "t1", state);
    EXPECT_TRUE(result) << result.error().display();
    return world.events.lines();
  }

  // Zero by default. DecisionTest sets 3 in its constructor, which runs before SetUp reads the
  // value.
  std::int64_t max_turns = 0;
  ScriptedModel model;
  RunnerWorld world;
  // Members initialise in declaration order, so model and world exist before the runner is built
  // from them.
  Runner runner = world.scripted_runner("dev-1", model);
  ConversationState state{.title = "T"};
};

TEST_F(LeaderTest, OverdueAssigneesAreWokenTwiceThenGivenUp) {
  // At 1300 s the distribution is past kOverdueSecs (1201), so both assignees are woken on the
  // first pass.
  distribute("@dev-2 revisa el login\n@dev-3 revisa el registro", 1300);
  alive();
  EXPECT_EQ(pass(), (std::vector<std::string>{
                        "▲ dev-2 no entrega su encargo: pido levantarlo (intento 1 de 2).",
                        "▲ dev-3 no entrega su encargo: pido levantarlo (intento 1 de 2).",
                    }));
  auto wakes = world.service.requests_for("conv-wake");
  ASSERT_EQ(wakes.size(), 2u);
  EXPECT_EQ(wakes[0].body, R"({"action":"conv-wake","alias":"dev-1","id":"t1","member":"dev-2"})");

  // After 60 s the watch spacing has passed but the 240 s wake spacing has not, so nothing is
  // logged.
  advance(60s);
  alive();
  EXPECT_TRUE(pass().empty());
  // Now 240 s after the first wakes, so the second attempts go out.
  advance(180s);
  alive();
  EXPECT_EQ(pass(), (std::vector<std::string>{
                        "▲ dev-2 no entrega su encargo: pido levantarlo (intento 2 de 2).",
                        "▲ dev-3 no entrega su encargo: pido levantarlo (intento 2 de 2).",
                    }));
  // 239 s after the second wakes, one second short of the spacing.
  advance(239s);
  alive();
  EXPECT_TRUE(pass().empty());
  // At 269 s the spacing has passed with two attempts used, so both are given up. With no assignee
  // left, the pass logs that nobody delivered.
  advance(30s);
  alive();
  EXPECT_EQ(pass(), (std::vector<std::string>{
                        "· dev-2 no volvió tras 2 intentos; sigo sin su parte en «T».",
                        "· dev-3 no volvió tras 2 intentos; sigo sin su parte en «T».",
                        "· nadie entregó en «T»; espero a que una persona escriba.",
                    }));
  EXPECT_EQ(world.events.statuses().back().note, "ningún encargado entregó; espera a una persona");
  EXPECT_EQ(state.gave_up, (std::set<std::string>{"dev-2", "dev-3"}));
  // Four wakes in all: two per assignee and none after the give-up.
  EXPECT_EQ(world.service.wakes().size(), 4u);
}

TEST_F(LeaderTest, SeenWithin150SecondsIsOnline) {
  // At 1200 s the distribution is not yet overdue, so dev-3, seen 150 s ago, is fine. Only dev-2,
  // seen 151 s ago, is offline.
  distribute("@dev-2 revisa el login\n@dev-3 revisa el registro", 1200);
  world.service.set_seen("dev-2", 151);
  world.service.set_seen("dev-3", 150);
  EXPECT_EQ(pass(), std::vector<std::string>{
                        "▲ dev-2 está sin conexión: pido levantarlo (intento 1 de 2)."});
}

TEST_F(LeaderTest, MissingOrOfflineParticipantsHaveTheirReasons) {
  // dev-2 is seen recently but its activity is offline. dev-3 was not marked seen here and is
  // judged offline. dev-9 is not a participant, and its wake is refused with a 404.
  distribute("@dev-2 revisa el login\n@dev-3 revisa el registro\n@dev-9 y tú", 10);
  world.service.set_seen("dev-2", 5);
  world.service.set_activity("dev-2", "offline");
  EXPECT_EQ(pass(), (std::vector<std::string>{
                        "▲ dev-2 está sin conexión: pido levantarlo (intento 1 de 2).",
                        "▲ dev-3 está sin conexión: pido levantarlo (intento 1 de 2).",
                        "✖ no pude pedir levantar a dev-9: Ese participante no está en la "
                        "conversación. (HTTP 404)",
                    }));
  // The refused wake still reached the service: three wake requests in all.
  EXPECT_EQ(world.service.requests_for("conv-wake").size(), 3u);
}

TEST_F(LeaderTest, WorkInProgressIsLeftAloneFor1199Seconds) {
  // At 3000 s the distribution is overdue, but thinking in t1 for 1199 s is work in progress.
  // After 30 s of watch spacing, 1200 s of thinking is no longer in progress and the overdue
  // reason applies.
  distribute("@dev-2 revisa el login", 3000);
  alive();
  world.service.set_activity("dev-2", "thinking", "t1", 1199);
  EXPECT_TRUE(pass().empty());
  advance(30s);
  alive();
  world.service.set_activity("dev-2", "thinking", "t1", 1200);
  EXPECT_EQ(pass(), std::vector<std::string>{
                        "▲ dev-2 no entrega su encargo: pido levantarlo (intento 1 de 2)."});
}

TEST_F(LeaderTest, AnErrorActivityIsAFailedAssignment) {
  // An error activity that began 50 s ago, after the 100 s old distribution, is a reason before
  // the distribution is overdue.
  distribute("@dev-2 revisa el login", 100);
  alive();
  world.service.set_activity("dev-2", "error", "t1", 50);
  EXPECT_EQ(pass(), std::vector<std::string>{
                        "▲ dev-2 falló su encargo: pido levantarlo (intento 1 de 2)."});
}

TEST_F(LeaderTest, PassedAssigneeIsGivenUpAndNamedInTheNextPrompt) {
  distribute("@dev-2 revisa el login", 100);
  alive();
  // A passed activity is a give-up with no wake. As the only assignee, dev-2's give-up also
  // triggers the nobody-delivered line.
  world.service.set_activity("dev-2", "passed", "t1", 50);
  EXPECT_EQ(pass(), (std::vector<std::string>{
                        "· dev-2 pasó sin entregar su encargo en «T»; sigo sin su parte.",
                        "· nadie entregó en «T»; espero a que una persona escriba.",
                    }));
  EXPECT_EQ(world.service.request_count("conv-wake"), 0u);

  // A person's message gives the leader a turn, and its prompt ends with the give-up notice.
  world.service.add_message("t1", "ana", "@dev-1 ¿cómo vamos?");
  advance(30s);
  model.answer("Sigo sin la parte de dev-2.");
  pass();
  auto prompts = model.prompts();
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_TRUE(prompts[0].ends_with(
      "\n\nAVISO DEL ORQUESTADOR: @dev-2 no entregó su encargo (se cayó y no volvió tras intentar "
      "levantarlo, o respondió PASO). Integra con lo que hay, di qué quedó sin revisar y, si hace "
      "falta, reasígnalo a otro agente."))
      << prompts[0];
}

TEST_F(LeaderTest, GivenUpSystemMessagesAreEchoedAndTheTurnRuns) {
  distribute("@dev-2 revisa el login", 100);
  alive();
  // A system message after the distribution does not end the watch, unlike a person's. The checks
  // cover only its echo, numbered #3, and the nobody-delivered line.
  world.service.add_message("t1", "sistema", "dev-2 se desconectó", "system");
  world.service.set_activity("dev-2", "passed", "t1", 50);
  auto lines = pass();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "[t1] #3 sistema: dev-2 se desconectó");
  EXPECT_EQ(lines[2], "· nadie entregó en «T»; espero a que una persona escriba.");
}

TEST_F(LeaderTest, FailedWakeIsAskedAgainWithTheSameAttemptNumber) {
  distribute("@dev-2 revisa el login", 1300);
  alive();
  // The 500 stores no attempt, so 30 s later no wake spacing applies and the wake is asked again
  // as attempt 1.
  world.service.script("conv-wake", Reply::error(500, "Error interno."));
  EXPECT_EQ(pass(), std::vector<std::string>{
                        "✖ no pude pedir levantar a dev-2: Error interno. (HTTP 500)"});
  advance(30s);
  alive();
  EXPECT_EQ(pass(), std::vector<std::string>{
                        "▲ dev-2 no entrega su encargo: pido levantarlo (intento 1 de 2)."});
}

// A repeated mention is one assignee: one wake per watch, one give-up line.
TEST_F(LeaderTest, RepeatedMentionIsHandledOncePerWatch) {
  // The two mentions of dev-2 fold into one assignee.
  distribute("@dev-2 revisa el login y @dev-2 también el registro", 1300);
  alive();
  EXPECT_EQ(pass(), std::vector<std::string>{
                        "▲ dev-2 no entrega su encargo: pido levantarlo (intento 1 de 2)."});
  advance(240s);
  alive();
  EXPECT_EQ(pass(), std::vector<std::string>{
                        "▲ dev-2 no entrega su encargo: pido levantarlo (intento 2 de 2)."});
  advance(240s);
  alive();
  EXPECT_EQ(pass(), (std::vector<std::string>{
                        "· dev-2 no volvió tras 2 intentos; sigo sin su parte en «T».",
                        "· nadie entregó en «T»; espero a que una persona escriba.",
                    }));
  // Two wakes rather than four show that the repeat was folded in every watch.
  EXPECT_EQ(world.service.wakes().size(), 2u);
}

TEST_F(LeaderTest, NewDistributionStartsAfresh) {
  distribute("@dev-2 revisa el login", 100);
  alive();
  world.service.set_activity("dev-2", "passed", "t1", 50);
  pass();
  ASSERT_EQ(state.gave_up, std::set<std::string>{"dev-2"});
  std::string first = state.watched_seq;

  // The second distribution has a new seq, so the first one's give-up is dropped and dev-2 is
  // woken as attempt 1.
  distribute("@dev-2 ahora el registro", 1300);
  alive();
  EXPECT_EQ(pass(), std::vector<std::string>{
                        "▲ dev-2 no entrega su encargo: pido levantarlo (intento 1 de 2)."});
  EXPECT_NE(state.watched_seq, first);
  EXPECT_TRUE(state.gave_up.empty());
  ASSERT_TRUE(state.wake_attempts.contains("dev-2"));
  EXPECT_EQ(state.wake_attempts["dev-2"].attempts, 1u);
}

TEST_F(LeaderTest, PersonSpeakingEndsTheWatching) {
  distribute("@dev-2 revisa el login", 1300);
  alive();
  // ana's message after the distribution ends the watch, and the model answers PASO for the turn
  // it brings.
  world.service.add_message("t1", "ana", "esperad, cambio de planes");
  model.answer("PASO");
  pass();
  EXPECT_EQ(world.service.request_count("conv-wake"), 0u);
}

TEST_F(LeaderTest, WatchesAreAtLeast30SecondsApartEvenAfterAFailedRead) {
  distribute("@dev-2 revisa el login", 10);
  alive();
  auto reads = [&] { return world.service.request_count("conv-read"); };
  pass();
  EXPECT_EQ(reads(), 2u);  // the incremental read and the watch's
  advance(29s);
  // After 29 s the pass reads incrementally but does not watch.
  pass();
  EXPECT_EQ(reads(), 3u);
  advance(1s);
  // The incremental read is answered normally, and the watch's read fails with 500.
  world.service.script("conv-read", Reply::model_after(0ms));
  world.service.script("conv-read", Reply::error(500, "Error interno."));
  auto failed = conversation_pass(runner, "t1", state);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().status, 500);
  // Both reads were made, five in all.
  EXPECT_EQ(reads(), 5u);
  // last_watch was set before the failed read, so 29 s later there is still no watch.
  advance(29s);
  pass();
  EXPECT_EQ(reads(), 6u);
  advance(1s);
  pass();
  // At 30 s the pass makes both reads again.
  EXPECT_EQ(reads(), 8u);
}

// A watch's read that cannot be read fails the pass and changes nothing: read
// as data, the conversation without its participants would make every
// assignee look gone.
TEST_F(LeaderTest, AnUnreadableWatchReadWakesNobody) {
  distribute("@dev-2 revisa el login", 1300);
  alive();
  // The distribution as the service would list it, used for the case whose body has messages but
  // no conversation.
  const json distribution = {{"seq", state.after},
                             {"from", "dev-1"},
                             {"kind", "message"},
                             {"text", "@dev-2 revisa el login"},
                             {"ageSecs", 1300}};
  struct Fault {
    std::string name;
    Reply reply;
    std::string status = "200";
  };
  // Each fault is a 200 or 204 answer whose body lacks what a read needs. Every case must fail
  // with the same unexpected-answer error.
  const std::vector<Fault> faults = {
      {"not JSON", Reply::raw(200, "<html>", "text/html")},
      {"without the conversation",
       Reply::json_body(200, {{"messages", json::array({distribution})}})},
      {"without messages", Reply::json_body(200, {{"conversation", {{"state", "open"}}}})},
      {"empty", Reply::raw(200, "")},
      {"answered 204", Reply::raw(204, ""), "204"},
  };
  for (const auto& [name, reply, status] : faults) {
    SCOPED_TRACE(name);
    // The first script serves the incremental read, and the second serves the watch's read.
    world.service.script("conv-read", Reply::model_after(0ms));
    world.service.script("conv-read", reply);
    auto failed = conversation_pass(runner, "t1", state);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "Respuesta inesperada del servidor. (HTTP " + status + ")");
    EXPECT_EQ(world.service.request_count("conv-wake"), 0u);
    EXPECT_TRUE(state.wake_attempts.empty());
    EXPECT_TRUE(state.gave_up.empty());
    // Advancing 30 s lets the next case's pass watch again.
    advance(30s);
    alive();
  }
  // With normal reads restored, the first wake goes out, so none of the failed watches recorded
  // anything.
  EXPECT_EQ(pass(), std::vector<std::string>{
                        "▲ dev-2 no entrega su encargo: pido levantarlo (intento 1 de 2)."});
}

// The watch gives up on the last assignee, so the leader may integrate what
// the others delivered; its turn's read fails. The next pass, before any new
// watch and with nothing new to read, still plays that turn.
TEST_F(LeaderTest, ATurnOwedAfterAGiveUpSurvivesAFailedTurnRead) {
  distribute("@dev-2 revisa el login\n@dev-3 revisa el registro", 100);
  alive();
  // dev-2 is still working and dev-3 has delivered, so the pass only echoes dev-3's message and
  // plays no turn.
  world.service.set_activity("dev-2", "thinking", "t1", 50);
  world.service.add_message("t1", "dev-3", "Registro revisado: todo bien.");
  EXPECT_EQ(pass(), std::vector<std::string>{"[t1] #3 dev-3: Registro revisado: todo bien."});
  EXPECT_TRUE(model.prompts().empty());

  advance(30s);
  alive();
  world.service.set_activity("dev-2", "passed", "t1", 10);
  // The incremental and watch reads succeed, and the watch gives up on dev-2. The third read, the
  // turn's, fails.
  world.service.script("conv-read", Reply::model_after(0ms));
  world.service.script("conv-read", Reply::model_after(0ms));
  world.service.script("conv-read", Reply::error(500, "Error interno."));
  EXPECT_FALSE(conversation_pass(runner, "t1", state));
  ASSERT_EQ(state.gave_up, std::set<std::string>{"dev-2"});

  // 5 s is under the watch spacing, so this pass plays the owed turn without watching.
  advance(5s);
  model.answer("Integro el registro; falta el login de dev-2.");
  pass();
  EXPECT_EQ(model.prompts().size(), 1u);
  EXPECT_EQ(world.service.request_count("conv-post"), 1u);
  EXPECT_FALSE(state.turn_due);
}

TEST_F(LeaderTest, NonLeaderNeverWatches) {
  ScriptedModel other;
  Runner member = world.scripted_runner("dev-4", other);
  // t2 names no leader, so dev-4's overdue mention is never watched and last_watch stays empty.
  world.service.add_conversation({.id = "t2", .title = "U", .members = {"dev-4", "dev-2"}});
  world.service.add_message("t2", "dev-4", "@dev-2 revisa el login");
  world.advance(1300s);
  ConversationState member_state{.title = "U", .after = "1"};
  ASSERT_TRUE(conversation_pass(member, "t2", member_state));
  EXPECT_EQ(world.service.request_count("conv-wake"), 0u);
  EXPECT_FALSE(member_state.last_watch);
}

class DecisionTest : public LeaderTest {
 protected:
  DecisionTest() { max_turns = 3; }
  // dev-2 uses up the round's three turns.
  void exhaust() {
    // ana's message is seq 1, so the three turns take seqs 2 to 4 and the cursor moves to 4.
    for (int i = 0; i < 3; ++i) world.service.add_message("t1", "dev-2", "aporte");
    state.after = "4";
  }
};

TEST_F(DecisionTest, RecordsTheDecisionOnce) {
  exhaust();
  model.answer("Decidimos publicar el viernes.");
  // The decision gets seq 5, the next after the three turns.
  EXPECT_EQ(pass(), (std::vector<std::string>{"◆ margen agotado: redacto la decisión como líder…",
                                              "✔ decisión registrada (#5)."}));
  auto statuses = world.events.statuses();
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0].note, "redacta la decisión de la ronda");
  EXPECT_EQ(statuses[1].note, "registró la decisión");
  auto decided = world.service.requests_for("conv-decide");
  ASSERT_EQ(decided.size(), 1u);
  EXPECT_EQ(
      decided[0].body,
      R"({"action":"conv-decide","alias":"dev-1","id":"t1","text":"Decidimos publicar el viernes."})");
  ASSERT_EQ(model.prompts().size(), 1u);
  EXPECT_TRUE(model.prompts()[0].ends_with(
      "\n\nERES EL LÍDER y la ronda terminó. Redacta la DECISIÓN final en una o dos frases y su "
      "motivo en una frase, apoyándote solo en lo dicho en el historial. Si no hubo acuerdo, "
      "decide igualmente y menciona la objeción principal abierta. No respondas PASO. Máximo 600 "
      "caracteres."));
  // Round 1 is recorded as decided.
  EXPECT_EQ(state.decided_rounds, std::set<std::int64_t>{1});
}

TEST_F(DecisionTest, PasoIsNoDecisionAndTheRoundIsNotTriedAgain) {
  exhaust();
  // A lowercase "paso." with a period still counts as a pass, so no decide request is sent.
  model.answer("paso.");
  EXPECT_EQ(pass(), (std::vector<std::string>{
                        "◆ margen agotado: redacto la decisión como líder…",
                        "✖ no pude registrar la decisión: el modelo no propuso una decisión",
                    }));
  EXPECT_EQ(world.events.statuses().back().note, "decisión: el modelo no propuso una decisión");
  EXPECT_EQ(world.service.request_count("conv-decide"), 0u);

  world.service.clear_requests();
  // A later message brings no new attempt: no prompt, no activity report and no decision for the
  // same round.
  world.service.add_message("t1", "dev-3", "otro aporte", "system");
  EXPECT_TRUE(pass().empty());
  EXPECT_EQ(model.prompts().size(), 1u);
  EXPECT_EQ(world.service.request_count("activity"), 0u);
}

TEST_F(DecisionTest, ANewRoundIsDecidedAgain) {
  exhaust();
  model.answer("paso");
  pass();
  // With no decision in round 1, the new round's turns take seqs 5 to 7 and its decision takes 8.
  world.service.open_round("t1");
  for (int i = 0; i < 3; ++i) world.service.add_message("t1", "dev-3", "aporte");
  model.answer("Decidimos aplazarlo.");
  EXPECT_EQ(pass().back(), "✔ decisión registrada (#8).");
  EXPECT_EQ(state.decided_rounds, (std::set<std::int64_t>{1, 2}));
}

TEST_F(DecisionTest, LongDecisionIsSentAsItsFirst2000Characters) {
  exhaust();
  // The 2500-character answer is sent as its first 2000 characters, kMaxDecisionChars.
  model.answer(repeat("d", 2500));
  pass();
  auto decided = world.service.requests_for("conv-decide");
  ASSERT_EQ(decided.size(), 1u);
  EXPECT_EQ(json_str(decided[0].json_body(), "text"), repeat("d", 2000));
}

TEST_F(DecisionTest, RefusedDecisionIsLoggedWithItsStatus) {
  exhaust();
  model.answer("Decidimos publicar.");
  // A 403 is logged with its status and reported as an error state. The next pass does not retry
  // the round.
  world.service.script("conv-decide", Reply::error(403, "Solo el líder o el moderador deciden."));
  EXPECT_EQ(pass().back(),
            "✖ no pude registrar la decisión: Solo el líder o el moderador deciden. (HTTP 403)");
  EXPECT_EQ(world.events.statuses().back().note,
            "decisión: Solo el líder o el moderador deciden. (HTTP 403)");
  EXPECT_EQ(world.events.statuses().back().state, RunnerState::error);
  world.service.clear_requests();
  pass();
  EXPECT_EQ(world.service.request_count("conv-decide"), 0u);
}

// A decision from a read that cannot be read would end the round on nothing
// said; a decision whose answer holds no seq is not known to be recorded.
TEST_F(DecisionTest, AnUnreadableAnswerFailsTheDecision) {
  struct Case {
    std::string name;
    std::string action;
    Reply reply;
    bool provider_ran;
    std::string status = "200";  // the one the line names
  };
  const std::vector<Case> cases = {
      {"read not JSON", "conv-read", Reply::raw(200, "<html>", "text/html"), false},
      {"read without messages", "conv-read",
       Reply::json_body(200, {{"conversation", {{"state", "open"}}}}), false},
      {"read empty", "conv-read", Reply::raw(200, ""), false},
      {"read answered 204", "conv-read", Reply::raw(204, ""), false, "204"},
      {"decision answered without its seq", "conv-decide", Reply::json_body(200, {{"ok", true}}),
       true},
      {"decision answered empty", "conv-decide", Reply::raw(200, ""), true},
      {"decision answered 204", "conv-decide", Reply::raw(204, ""), true, "204"},
  };
  // Every case runs in its own round, opened from the second case on, so each can be decided.
  std::int64_t round = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (round > 1) world.service.open_round("t1");
    exhaust();
    // Setting the cursor three seqs before the newest message makes the three turns new to read.
    state.after = std::to_string(world.service.conversation("t1")->messages.back().seq - 3);
    // For read cases, the first scripted read serves the incremental read and the faulty one
    // serves the decision's read.
    if (c.action == "conv-read") world.service.script("conv-read", Reply::model_after(0ms));
    world.service.script(c.action, c.reply);
    world.service.clear_requests();
    const std::size_t prompts = model.prompts().size();
    model.answer("Decidimos publicar.");
    const std::string unreadable = "Respuesta inesperada del servidor. (HTTP " + c.status + ")";
    EXPECT_EQ(pass().back(), "✖ no pude registrar la decisión: " + unreadable);
    EXPECT_EQ(world.events.statuses().back().note, "decisión: " + unreadable);
    // Read faults fail before the provider runs. Decide faults fail after it, with one decide
    // request.
    EXPECT_EQ(model.prompts().size() - prompts, c.provider_ran ? 1u : 0u);
    EXPECT_EQ(world.service.request_count("conv-decide"), c.provider_ran ? 1u : 0u);
    // A round whose decision failed is still recorded as decided.
    EXPECT_TRUE(state.decided_rounds.contains(round));
    ++round;
  }
}

}  // namespace
}  // namespace tw
