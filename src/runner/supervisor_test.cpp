/*
 * Runs supervise_runner against a scripted run and a clock the test advances by hand, then checks
 * the pauses, log lines, statuses and registry state it leaves behind. Each test pushes run
 * outcomes, registers "dev-1" and starts the supervisor on a thread with start(), then steps the
 * clock through each pause that pause() reports. The destructor stops, releases and joins whatever
 * still runs. The expected texts repeat the supervisor's own wording, so a change there must be
 * made here too.
 */
#include "runner/supervisor.h"

#include <thread>

#include <gtest/gtest.h>

#include "support/registry_world.h"
#include "support/scripted_run.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using test::ScriptedRun;
using Kind = ScriptedRun::Kind;

std::string restart_line(int secs) {
  return "↻ se cayó; se reinicia solo en " + std::to_string(secs) + " s.";
}

// One agent "dev-1" registered as start_runner would, with its supervisor on
// a thread of the test.
class SupervisorTest : public ::testing::Test {
 protected:
  void start() {
    StopSignal stop;
    {
      std::lock_guard lock(world_.state.runners_mutex);
      // Taken under runners_mutex because supervisors on other threads erase from the same map;
      // this entry's signal is the one the supervisor later matches with is_sender_of.
      stop = world_.state.runners.try_emplace("dev-1").first->second.signal();
    }
    RunSpec spec{world_.service.base_url(), "", "tmk_key", AgentConfig{.alias = "dev-1"}};
    // thread_ must not be joinable when it is reassigned, so a test that starts twice calls finish
    // in between.
    thread_ = std::thread([this, spec, stop] {
      supervise_runner(world_.services(), run_.function(), spec, stop);
    });
  }
  void stop() {
    std::lock_guard lock(world_.state.runners_mutex);
    auto entry = world_.state.runners.find("dev-1");
    if (entry != world_.state.runners.end()) entry->second.stop();
  }
  // Waits until the supervisor sleeps before its next restart and returns
  // that pause.
  Clock::duration pause() {
    // pauses_ counts every pause since the fixture was built, across cases too, so the nth call
    // waits for the nth clock wait and reads its length at index n-1.
    EXPECT_TRUE(world_.clock.await_waits_begun(++pauses_));
    return world_.clock.requested_waits().at(pauses_ - 1);
  }
  void finish() {
    if (thread_.joinable()) thread_.join();
  }
  ~SupervisorTest() override {
    // Stop, then release a run held after its stop, then join: joining first would hang on a run
    // that is still waiting.
    stop();
    run_.release();
    finish();
  }

  test::RegistryWorld world_;
  ScriptedRun run_;
  std::thread thread_;
  std::size_t pauses_ = 0;
};

TEST_F(SupervisorTest, FailedJoinsWaitFifteenThirtySixtySeconds) {
  for (int i = 0; i < 3; ++i) run_.push({Kind::restart});
  start();
  const auto first_start = world_.clock.now();
  for (int secs : {15, 30, 60}) {
    EXPECT_EQ(pause(), std::chrono::seconds(secs));
    ASSERT_TRUE(world_.events.await_line(restart_line(secs)));
    world_.clock.advance(std::chrono::seconds(secs));
  }
  ASSERT_TRUE(run_.await_calls(4));
  auto starts = run_.starts();
  ASSERT_EQ(starts.size(), 4u);
  EXPECT_EQ(starts[1] - first_start, 15s);
  EXPECT_EQ(starts[2] - starts[1], 30s);
  EXPECT_EQ(starts[3] - starts[2], 60s);

  // One error status per pause and no offline one, because the fourth run has nothing scripted and
  // is still going.
  auto statuses = world_.events.statuses();
  ASSERT_EQ(statuses.size(), 3u);
  EXPECT_EQ(statuses[0].state, RunnerState::error);
  EXPECT_EQ(statuses[0].note, "se cayó; se reinicia solo en 15 s");
  EXPECT_TRUE(world_.registered("dev-1"));
}

TEST_F(SupervisorTest, ARunOfMoreThanTenMinutesStartsTheDelaysAgain) {
  for (int i = 0; i < 4; ++i) run_.push({Kind::restart});  // 15, 30, 60, 120
  run_.push({Kind::restart, 601s});                         // would be 240
  run_.push({Kind::restart});
  start();
  for (int secs : {15, 30, 60, 120}) {
    EXPECT_EQ(pause(), std::chrono::seconds(secs));
    world_.clock.advance(std::chrono::seconds(secs));
  }
  // The fifth run lasted 601 s, over kLongRunLength, so the delay that would have been 240 s is
  // reset to 15 s; the sixth failure then doubles it to 30 s.
  EXPECT_EQ(pause(), 15s);
  world_.clock.advance(15s);
  EXPECT_EQ(pause(), 30s);
  auto lines = world_.events.lines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[4], restart_line(15));
  EXPECT_EQ(lines[5], restart_line(30));
}

TEST_F(SupervisorTest, ExactlyTenMinutesDoesNotCountAsLong) {
  run_.push({Kind::restart});
  // The long-run check is strict, so 600 s does not count as long and the second pause still
  // doubles to 30 s.
  run_.push({Kind::restart, 600s});
  start();
  EXPECT_EQ(pause(), 15s);
  world_.clock.advance(15s);
  EXPECT_EQ(pause(), 30s);
}

TEST_F(SupervisorTest, StopDuringThePauseEndsAtOnce) {
  run_.push({Kind::restart});
  start();
  // The supervisor is inside wait_for here; the stop wakes it, and must_end ends the loop before a
  // second run.
  pause();
  stop();
  finish();
  EXPECT_EQ(run_.calls(), 1);
  EXPECT_FALSE(world_.registered("dev-1"));
  auto statuses = world_.events.statuses();
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back().state, RunnerState::offline);
  EXPECT_EQ(statuses.back().note, "detenido");
}

TEST_F(SupervisorTest, AFinalRunIsNotRestarted) {
  run_.push({Kind::final_exit});
  start();
  finish();
  EXPECT_EQ(run_.calls(), 1);
  EXPECT_TRUE(world_.events.lines().empty());
  auto statuses = world_.events.statuses();
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].state, RunnerState::offline);
  EXPECT_FALSE(world_.registered("dev-1"));
}

// The last status is what the window keeps of a stopped agent: only a run
// that could not start leaves its reason there.
TEST_F(SupervisorTest, TheStoppedNoteSaysWhyOnlyWhenTheRunCouldNotStart) {
  const std::string why = "No encuentro «claude» en esta PC. Instálalo o revisa el PATH.";
  struct Case {
    std::string name;
    std::vector<ScriptedRun::Outcome> runs;
    std::string note;
  } cases[] = {
      {"stopped while it runs", {{Kind::until_stop}}, "detenido"},
      {"ended for good", {{Kind::final_exit}}, "detenido"},
      {"could not start", {{Kind::cannot_start, 0s, why}}, why},
      {"could not start after a failed join",
       {{Kind::restart}, {Kind::cannot_start, 0s, why}},
       why},
  };
  // run_ counts calls across every case of this one fixture, so the expected total accumulates;
  // each start makes the "dev-1" entry anew after the previous supervisor erased its own.
  int calls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world_.events.clear();
    for (const auto& run : c.runs) run_.push(run);
    calls += static_cast<int>(c.runs.size());
    start();
    if (c.runs.front().kind == Kind::restart) {
      EXPECT_EQ(pause(), 15s);
      world_.clock.advance(15s);
    }
    if (c.runs.back().kind == Kind::until_stop) {
      ASSERT_TRUE(run_.await_active("dev-1", 1));
      stop();
    }
    finish();
    EXPECT_EQ(run_.calls(), calls);
    auto statuses = world_.events.statuses();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back().state, RunnerState::offline);
    // In the last case the second run's start_failure replaces the default note, even though an
    // error status was emitted before it.
    EXPECT_EQ(statuses.back().note, c.note);
    EXPECT_FALSE(world_.registered("dev-1"));
  }
}

TEST_F(SupervisorTest, ACrashIsTreatedLikeAFailedJoin) {
  // run_guarded turns the crash's exception into RunnerExit::Restart, so the pause and the note
  // match a failed join.
  run_.push({Kind::crash});
  start();
  EXPECT_EQ(pause(), 15s);
  ASSERT_TRUE(world_.events.await_line(restart_line(15)));
  world_.clock.advance(15s);
  EXPECT_TRUE(run_.await_calls(2));
  EXPECT_EQ(world_.events.statuses().at(0).note, "se cayó; se reinicia solo en 15 s");
}

TEST_F(SupervisorTest, AStopDuringTheRunEndsAfterIt) {
  start();
  ASSERT_TRUE(run_.await_active("dev-1", 1));
  stop();
  finish();
  EXPECT_EQ(run_.calls(), 1);
  EXPECT_TRUE(world_.events.lines().empty());
  EXPECT_FALSE(world_.registered("dev-1"));
}

// The window reads the configuration view when "offline" arrives: by then the
// agent must show as not running.
class RegistryProbe final : public RunnerEvents {
 public:
  explicit RegistryProbe(AppState& state) : state_(state) {}
  void runner_log(const RunnerLogEvent&) noexcept override {}
  void runner_status(const RunnerStatusEvent& event) noexcept override {
    if (event.state != RunnerState::offline) return;
    std::lock_guard lock(state_.runners_mutex);
    // Read under the same mutex the supervisor erases with, so it sees the registry as the window
    // would on receiving the status.
    registered_at_offline = state_.runners.contains(event.alias);
  }
  std::optional<bool> registered_at_offline;

 private:
  AppState& state_;
};

TEST_F(SupervisorTest, TheEntryIsGoneWhenOfflineArrives) {
  RegistryProbe probe(world_.state);
  StopSignal stop;
  {
    std::lock_guard lock(world_.state.runners_mutex);
    stop = world_.state.runners.try_emplace("dev-1").first->second.signal();
  }
  run_.push({Kind::final_exit});
  RunnerServices services = world_.services();
  // The same services with only the events sink swapped; the supervisor runs inline here, so the
  // probe is set by the time it returns.
  RunnerServices probed{services.state, probe, services.clock, services.shutdown, services.web,
                        services.api};
  supervise_runner(probed, run_.function(), RunSpec{.agent = AgentConfig{.alias = "dev-1"}},
                   stop);
  EXPECT_EQ(probe.registered_at_offline, std::optional<bool>(false));
}

TEST_F(SupervisorTest, ANewerRegistrationIsLeftAloneAndNotShownStopped) {
  run_.hold_after_stop();
  start();
  ASSERT_TRUE(run_.await_active("dev-1", 1));
  // What remove_agent and a new start_runner do while the old run is busy.
  {
    std::lock_guard lock(world_.state.runners_mutex);
    auto entry = world_.state.runners.find("dev-1");
    entry->second.stop();
    world_.state.runners.erase(entry);
    // The new entry has its own channel, so is_sender_of fails for the supervisor's stop: it
    // leaves the entry in place and emits no status.
    world_.state.runners.try_emplace("dev-1");
  }
  run_.release();
  finish();
  EXPECT_TRUE(world_.registered("dev-1"));
  EXPECT_TRUE(world_.events.statuses().empty());
}

TEST_F(SupervisorTest, ARemovedAgentIsStillReportedStopped) {
  run_.hold_after_stop();
  start();
  ASSERT_TRUE(run_.await_active("dev-1", 1));
  {
    std::lock_guard lock(world_.state.runners_mutex);
    auto entry = world_.state.runners.find("dev-1");
    entry->second.stop();
    // With no entry left, the supervisor finds no newer registration and still reports offline
    // with the default note.
    world_.state.runners.erase(entry);
  }
  run_.release();
  finish();
  auto statuses = world_.events.statuses();
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].state, RunnerState::offline);
  EXPECT_EQ(statuses[0].note, "detenido");
}

}  // namespace
}  // namespace tw
