/*
 * Checks check_wakes and run_wake_watcher: which map entries lead to a restart, that each wakeAt
 * is acted on once, the wording of the log lines, and the 20 s rhythm of the watcher. The fixture
 * scripts the "map" answer and hands check_wakes a fake registry that records the restarts asked
 * of it. The last tests use a real RunnerRegistry instead, where a restart waits for the old
 * runner on the test clock. There the look runs on another thread while the test advances that
 * clock.
 */
#include "runner/wake_watcher.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "api/bus_actions.h"
#include "config/credentials.h"
#include "runner/runner_registry.h"
#include "support/fake_agents.h"
#include "support/fake_registry.h"
#include "support/registry_world.h"
#include "support/scripted_run.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using test::Reply;

std::string woken(const std::string& who) {
  return "▲ " + who + " pidió levantarlo: se reinició para retomar su encargo.";
}

// A linked computer with the local agent "dev-1" (key stored) and "sin-llave"
// (configured, no key); the map answers are scripted.
class WakeWatcherTest : public ::testing::Test {
 protected:
  WakeWatcherTest() {
    world_.link();
    world_.add_agent({.alias = "dev-1"});
    std::lock_guard lock(world_.state.config_mutex);
    // Added straight to the configuration without storing a key, so is_configured passes for it
    // but read_agent_key does not.
    world_.state.config.agents.push_back({.alias = "sin-llave", .provider = "echo"});
  }
  // One look at a map whose "agents" member is `agents`.
  void check(const json& agents) {
    world_.service.script("map", Reply::json_body(200, {{"me", "ana"}, {"agents", agents}}));
    check_wakes(world_.services(), registry_, handled_);
  }
  std::vector<std::string> restarted() {
    std::vector<std::string> out;
    for (const auto& call : registry_.calls())
      if (call.operation == "restart_runner") out.push_back(call.alias);
    return out;
  }

  test::RegistryWorld world_;
  test::FakeRegistry registry_;
  HandledWakes handled_;
};

TEST_F(WakeWatcherTest, WhichRequestsRestartAnAgent) {
  // 600 s still restarts because only an age over kMaxWakeAgeSecs is skipped, and a negative age
  // passes the same test. A wakeBy that is not text falls back to "el líder", while a wakeSecs or
  // wakeAt of the wrong type leaves the request skipped.
  struct Case {
    std::string name;
    json agent;
    std::vector<std::string> lines;  // empty: no restart
  } cases[] = {
      {"a fresh request",
       {{"wakeAt", "t"}, {"wakeSecs", 5}, {"wakeBy", "lider"}},
       {woken("lider")}},
      {"600 s old", {{"wakeAt", "t"}, {"wakeSecs", 600}, {"wakeBy", "lider"}}, {woken("lider")}},
      {"a negative age", {{"wakeAt", "t"}, {"wakeSecs", -5}, {"wakeBy", "ana"}}, {woken("ana")}},
      {"no requester", {{"wakeAt", "t"}, {"wakeSecs", 5}}, {woken("el líder")}},
      {"a requester that is no text",
       {{"wakeAt", "t"}, {"wakeSecs", 5}, {"wakeBy", 7}},
       {woken("el líder")}},
      {"an empty requester", {{"wakeAt", "t"}, {"wakeSecs", 5}, {"wakeBy", ""}}, {woken("")}},
      {"601 s old", {{"wakeAt", "t"}, {"wakeSecs", 601}}, {}},
      {"a fractional age", {{"wakeAt", "t"}, {"wakeSecs", 5.5}}, {}},
      {"an age as text", {{"wakeAt", "t"}, {"wakeSecs", "5"}}, {}},
      {"no wakeAt", {{"wakeSecs", 5}}, {}},
      {"a wakeAt that is no text", {{"wakeAt", 12}, {"wakeSecs", 5}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case uses the same wakeAt "t", so handled_ must be cleared per case or only the first
    // case would ever restart.
    handled_.clear();
    registry_.clear_calls();
    world_.events.clear();
    json agent = c.agent;
    agent["alias"] = "dev-1";
    check(json::array({agent}));
    EXPECT_EQ(restarted(),
              c.lines.empty() ? std::vector<std::string>{} : std::vector<std::string>{"dev-1"});
    EXPECT_EQ(world_.events.lines(), c.lines);
  }
}

TEST_F(WakeWatcherTest, EachRequestIsHandledOnce) {
  json first = {{"alias", "dev-1"}, {"wakeAt", "t1"}, {"wakeSecs", 5}};
  check(json::array({first}));
  // The same wakeAt as the recorded one is skipped, so only the changed "t2" brings a second
  // restart.
  check(json::array({first}));
  EXPECT_EQ(restarted().size(), 1u);
  json second = first;
  second["wakeAt"] = "t2";
  check(json::array({second}));
  EXPECT_EQ(restarted().size(), 2u);
}

TEST_F(WakeWatcherTest, AnIgnoredRequestIsNotRecorded) {
  // A request that is too old is skipped before it is recorded, so the same wakeAt seen later with
  // a fresh age still restarts the agent.
  check(json::array({{{"alias", "dev-1"}, {"wakeAt", "t1"}, {"wakeSecs", 601}}}));
  EXPECT_TRUE(restarted().empty());
  check(json::array({{{"alias", "dev-1"}, {"wakeAt", "t1"}, {"wakeSecs", 5}}}));
  EXPECT_EQ(restarted(), std::vector<std::string>{"dev-1"});
}

TEST_F(WakeWatcherTest, RequestsForAgentsThatCannotStartHereAreRecordedAndDropped) {
  // An unknown alias, an agent configured without a key, and an entry without an alias are each
  // recorded in handled before the local checks, then dropped without a line.
  check(json::array({{{"alias", "otro-pc"}, {"wakeAt", "t1"}, {"wakeSecs", 5}},
                     {{"alias", "sin-llave"}, {"wakeAt", "t1"}, {"wakeSecs", 5}},
                     {{"wakeAt", "t1"}, {"wakeSecs", 5}}}));
  EXPECT_TRUE(restarted().empty());
  EXPECT_TRUE(world_.events.lines().empty());

  // A key stored later changes nothing while the request stays the same.
  ASSERT_TRUE(store_agent_key(world_.store, "sin-llave", "tmk_" + std::string(40, 'k')));
  // Still "t1", which is already recorded, so the new key has no effect until "t2" arrives.
  check(json::array({{{"alias", "sin-llave"}, {"wakeAt", "t1"}, {"wakeSecs", 5}}}));
  EXPECT_TRUE(restarted().empty());
  check(json::array({{{"alias", "sin-llave"}, {"wakeAt", "t2"}, {"wakeSecs", 5}}}));
  EXPECT_EQ(restarted(), std::vector<std::string>{"sin-llave"});
}

TEST_F(WakeWatcherTest, AFailedRestartIsLoggedAndNotRetried) {
  registry_.fail("restart_runner", "el runner anterior no terminó a tiempo");
  json request = {{"alias", "dev-1"}, {"wakeAt", "t1"}, {"wakeSecs", 5}, {"wakeBy", "lider"}};
  check(json::array({request}));
  // The request was recorded before the restart failed, so the second look neither calls
  // restart_runner nor logs again.
  check(json::array({request}));
  EXPECT_EQ(restarted().size(), 1u);
  auto events = world_.events.events();
  ASSERT_EQ(events.size(), 1u);
  auto line = std::get<RunnerLogEvent>(events[0]);
  EXPECT_EQ(line.alias, "dev-1");
  EXPECT_EQ(line.line,
            "✖ lider pidió levantarlo, pero no se pudo: el runner anterior no terminó a tiempo.");
  EXPECT_EQ(line.level, LogLevel::info);
}

TEST_F(WakeWatcherTest, AFailureThatEndsInAFullStopGetsNoSecondOne) {
  registry_.fail("restart_runner", "Este agente no tiene llave guardada.");
  check(json::array({{{"alias", "dev-1"}, {"wakeAt", "t1"}, {"wakeSecs", 5}}}));
  EXPECT_EQ(
      world_.events.lines(),
      std::vector<std::string>{
          "✖ el líder pidió levantarlo, pero no se pudo: Este agente no tiene llave guardada."});
}

TEST_F(WakeWatcherTest, AFailedOrOddMapChangesNothing) {
  world_.service.script("map", Reply::error(401, "Token inválido."));
  // An error answer, an odd agents member and a top-level array: each one is requested, yet none
  // yields a restart or an event.
  check_wakes(world_.services(), registry_, handled_);
  world_.service.script("map", Reply::json_body(200, {{"agents", {{"alias", "dev-1"}}}}));
  check_wakes(world_.services(), registry_, handled_);
  world_.service.script("map", Reply::json_body(200, json::array()));
  check_wakes(world_.services(), registry_, handled_);
  EXPECT_EQ(world_.service.request_count("map"), 3u);
  EXPECT_TRUE(restarted().empty());
  EXPECT_TRUE(world_.events.events().empty());
}

TEST(WakeWatcher, AnUnlinkedComputerAsksNothing) {
  test::RegistryWorld world;
  world.add_agent({.alias = "dev-1"});
  test::FakeRegistry registry;
  HandledWakes handled;
  // Without a link account_client yields nothing, so the look returns before making any request.
  check_wakes(world.services(), registry, handled);
  EXPECT_EQ(world.service.request_count(), 0u);
}

TEST(WakeWatcher, TheFirstLookComesTwentySecondsAfterTheStart) {
  test::RegistryWorld world;
  world.link();
  test::FakeRegistry registry;
  std::thread watcher([&] { run_wake_watcher(world.services(), registry); });
  ASSERT_TRUE(world.clock.await_waits_begun(1));
  // The watcher waits before its first look: 19 s does not end the wait, and the twentieth second
  // does, after which the look follows.
  world.clock.advance(19s);
  EXPECT_EQ(world.service.request_count("map"), 0u);
  world.clock.advance(1s);
  EXPECT_TRUE(world.service.await_requests("map", 1));
  ASSERT_TRUE(world.clock.await_waits_begun(2));
  // The second wait begins only after the first look's work, and each wait lasts
  // kWakeWatchInterval.
  EXPECT_EQ(world.clock.requested_waits(), (std::vector<Clock::duration>{20s, 20s}));
  world.shut_down();
  watcher.join();
  EXPECT_EQ(world.service.request_count("map"), 1u);
}

// The whole road: a leader on another computer asks the service to wake a
// member; the member's computer restarts its running agent.
TEST(WakeWatcher, ALeadersWakeRestartsALocalAgent) {
  test::RegistryWorld world;
  world.link();
  world.add_agent({.alias = "dev-1"});
  const std::string leader_key = world.service.add_agent("lider");
  world.service.add_conversation(
      {.id = "c1", .title = "T", .members = {"lider", "dev-1"}, .leader = "lider"});
  test::ScriptedRun run;
  RunnerRegistry registry(world.services(), run.function());
  ASSERT_TRUE(registry.start_runner("dev-1"));
  ASSERT_TRUE(run.await_active("dev-1", 1));

  auto leader = ApiClient::create(world.service.base_url(), leader_key, "lider");
  ASSERT_TRUE(leader);
  // The leader's own client asks the service to wake "dev-1" in a conversation it leads, and that
  // marks "dev-1" on the map.
  ASSERT_TRUE(leader->call(bus::kConvWake, bus::conv_wake("c1", "dev-1")));

  HandledWakes handled;
  auto looked =
      std::async(std::launch::async, [&] { check_wakes(world.services(), registry, handled); });
  while (looked.wait_for(1ms) != std::future_status::ready)
    if (world.clock.waiting() > 0) world.clock.advance(kRestartPollInterval);
  looked.get();

  EXPECT_TRUE(run.await_calls(2));
  EXPECT_TRUE(run.await_active("dev-1", 1));
  EXPECT_TRUE(world.events.await_line(woken("lider")));
  world.shut_down();
}

// An agent that cannot start says why in its own "✖" line, and the wake's
// line does not say it again; a restart that failed before the start still
// names its reason.
TEST(WakeWatcher, AWakeForAnAgentThatCannotStartSaysWhyOnce) {
  test::FakeAgents agents;
  agents.uninstall("claude");
  test::RegistryWorld world;
  world.link();
  world.add_agent({.alias = "dev-1", .provider = "claude"});
  test::ScriptedRun run;
  RunnerRegistry registry(world.services(), run.function());
  world.service.script(
      "map",
      Reply::json_body(
          200,
          {{"agents",
            json::array(
                {{{"alias", "dev-1"}, {"wakeAt", "t1"}, {"wakeSecs", 5}, {"wakeBy", "lider"}}})}}));
  HandledWakes handled;
  // The expected lines come in order: the agent's reason first, then the short wake line. The run
  // function is never called, because the restart fails before it.
  check_wakes(world.services(), registry, handled);
  EXPECT_EQ(
      world.events.lines(),
      (std::vector<std::string>{"✖ No encuentro «claude» en esta PC. Instálalo o revisa el PATH.",
                                "✖ lider pidió levantarlo, pero no se pudo."}));
  EXPECT_EQ(run.calls(), 0);
  world.shut_down();
}

// A closing program stops its agents on purpose: a wake it cannot act on
// then is no failure, and the agent's log gets no line for it, whether the
// close began before the wake or while the restart waited for the old runner.
TEST(WakeWatcher, AClosingProgramWritesNoLineForAWake) {
  for (const bool during_the_wait : {false, true}) {
    SCOPED_TRACE(during_the_wait ? "the close begins during the wait" : "the close came first");
    test::RegistryWorld world;
    world.link();
    world.add_agent({.alias = "dev-1"});
    test::ScriptedRun run;
    RunnerRegistry registry(world.services(), run.function());
    world.service.script("map",
                         Reply::json_body(200, {{"agents", json::array({{{"alias", "dev-1"},
                                                                         {"wakeAt", "t1"},
                                                                         {"wakeSecs", 5},
                                                                         {"wakeBy", "lider"}}})}}));
    if (during_the_wait) {
      // The old runner stays until the test lets it go.
      run.hold_after_stop();
      ASSERT_TRUE(registry.start_runner("dev-1"));
      ASSERT_TRUE(run.await_active("dev-1", 1));
    } else {
      // The close comes first here, so restart_runner refuses at once.
      registry.stop_all();
    }

    HandledWakes handled;
    auto looked =
        std::async(std::launch::async, [&] { check_wakes(world.services(), registry, handled); });
    if (during_the_wait) {
      // Not an assertion: the look must still be driven to its end below.
      EXPECT_TRUE(world.clock.await_waits_begun(1));
      // The restart is now waiting for the held runner; the close begins during that wait, and
      // release lets the old runner end.
      registry.stop_all();
      run.release();
    }
    while (looked.wait_for(1ms) != std::future_status::ready)
      if (world.clock.waiting() > 0) world.clock.advance(kRestartPollInterval);
    looked.get();

    EXPECT_EQ(world.service.request_count("map"), 1u);
    // Only the runner started before the look ever ran. The closing refusal starts none and makes
    // check_wakes return without writing a line.
    EXPECT_EQ(run.calls(), during_the_wait ? 1 : 0);
    EXPECT_TRUE(world.events.lines().empty());
    world.shut_down();
  }
}

}  // namespace
}  // namespace tw
