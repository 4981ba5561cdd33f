#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "app/app_core.h"
#include "config/credentials.h"
#include "config/settings_file.h"
#include "runner/runner_registry.h"
#include "support/fake_clock.h"
#include "support/memory_credential_store.h"
#include "support/scratch_folder.h"

namespace tw {
namespace {

class NullOpener final : public UrlOpener {
 public:
  bool open_url(const std::string&) override { return true; }
};

// Runs that log one line, count the stop requests they hear and end only when
// the test lets them.
class HeldRuns {
 public:
  RunnerExit run(const RunnerServices& services, const RunSpec& spec, StopSignal stop) {
    emit_runner_log(services.events, {spec.agent.alias, "▶ escuchando", LogLevel::info});
    // Each call is one stop sent: the channel only closes after this run has
    // returned and the registration is gone.
    auto heard = stop.on_change([this, alias = spec.agent.alias] {
      std::lock_guard lock(mutex_);
      ++stops_[alias];
      changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    ++running_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    --running_;
    return RunnerExit::Stopped;
  }
  bool await(const std::function<bool()>& done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), done);
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, int> stops_;
  int running_ = 0;
  bool released_ = false;
};

TEST(AppCoreWithRunnerRegistry, CloseStopsEachRunnerOnceAndLeavesTheirEntries) {
  test::ScratchFolder folder;
  test::FakeClock clock;
  NullOpener opener;
  HeldRuns runs;
  AppConfig config;
  for (std::string alias : {"uno", "dos", "tres"})
    config.agents.push_back({.alias = alias, .provider = "echo"});
  test::write_test_file(folder / "tamberlowick.json", settings_text(config));

  auto core = AppCore::setup({
      .data_folder =
          [&] { return std::expected<std::filesystem::path, std::string>(folder.path()); },
      .credentials =
          [] {
            auto store = std::make_unique<test::MemoryCredentialStore>();
            for (std::string alias : {"uno", "dos", "tres"})
              EXPECT_TRUE(store_agent_key(*store, alias, "tmk_" + std::string(40, 'k')));
            return store;
          },
      .registry =
          [&](const RunnerServices& services) {
            return std::make_unique<RunnerRegistry>(
                services, [&](const RunnerServices& s, const RunSpec& spec, StopSignal stop) {
                  return runs.run(s, spec, std::move(stop));
                });
          },
      .opener = &opener,
      .clock = &clock,
  });
  ASSERT_TRUE(core) << core.error();
  (*core)->wait_started();
  ASSERT_TRUE(runs.await([&] { return runs.running_ == 3; }));
  EXPECT_EQ((*core)->logs().tail("dos", 5).size(), 1u);

  (*core)->begin_close();
  ASSERT_TRUE(runs.await([&] { return runs.stops_.size() == 3; }));
  {
    std::lock_guard lock((*core)->state().runners_mutex);
    EXPECT_EQ((*core)->state().runners.size(), 3u);  // each supervisor removes its own
  }
  runs.release();
  (*core)->finish_close();
  std::lock_guard lock(runs.mutex_);
  EXPECT_EQ(runs.stops_, (std::map<std::string, int>{{"dos", 1}, {"tres", 1}, {"uno", 1}}));
}

}  // namespace
}  // namespace tw
