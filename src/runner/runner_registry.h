// The program's agent registry: the live registrations are AppState::runners
// (alias to the sending side of the agent's stop signal), so the
// configuration view's `running` is exact; the threads behind them (one
// supervisor per start, the wake watcher) are owned here, beside the map,
// because an entry can leave before its thread has ended. Finished threads are
// reaped at the next start; the rest are joined at exit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runner/agent_removals.h"
#include "runner/registry.h"
#include "runner/runner_cycle.h"
#include "runner/runner_services.h"
#include "runner/supervisor.h"

namespace tw {

// How long a restart waits for the old runner to leave, and how often it looks.
inline constexpr std::chrono::seconds kRestartWaitLimit{120};
inline constexpr std::chrono::milliseconds kRestartPollInterval{500};

// The error of every start and restart once the program is closing.
inline constexpr const char* kClosingMessage = "Tamberlowick se está cerrando.";

class RunnerRegistry final : public AgentRegistry {
 public:
  explicit RunnerRegistry(RunnerServices services, RunFunction run = run_runner);
  // Stops every runner and joins every thread (fire the shutdown token first
  // so that nothing in flight holds this up).
  ~RunnerRegistry() override;
  RunnerRegistry(const RunnerRegistry&) = delete;
  RunnerRegistry& operator=(const RunnerRegistry&) = delete;

  std::expected<void, std::string> start_runner(const std::string& alias) override;
  void stop_runner(const std::string& alias) override;
  std::expected<void, StartFailure> restart_runner(const std::string& alias) override;
  std::expected<void, std::string> save_agent(const AgentConfig& agent,
                                              const std::optional<std::string>& key,
                                              const AgentBasis& basis, SaveOrigin origin) override;
  std::expected<void, std::string> remove_agent(const std::string& alias,
                                                SaveOrigin origin) override;
  std::expected<void, std::string> connect_agent(const std::string& alias, const AgentBuild& build,
                                                 bool existing, SaveOrigin origin) override;
  void start_wake_watcher() override;
  void stop_all() override;
  bool wait_all_ended(std::chrono::milliseconds limit) override;
  bool join_all(std::chrono::milliseconds limit) override;

  // How many of the threads it started are still running.
  std::size_t live_threads() const;

 private:
  struct OwnedThread {
    std::thread thread;
    bool done = false;  // guarded by threads_mutex_
  };

  bool closing() const;
  // start_runner, telling whether a failure is already in the agent's log.
  std::expected<void, StartFailure> start(const std::string& alias);
  // Starts `body` on a thread of its own that catches everything. Call with
  // threads_mutex_ held; false when no thread could be made.
  bool spawn_locked(std::function<void()> body);
  // Joins and forgets the threads that have finished. threads_mutex_ held.
  void reap_locked();
  void runners_changed();
  // Stores `key` for the agent `write` has just written (and saved), once
  // no removal of it begun earlier can still delete the key. A removal
  // begun since `since` wins: the key is not kept and the answer is
  // `removed_text` (the removal drops the settings). A key that cannot be
  // stored undoes the write and is the answer.
  std::expected<void, std::string> store_key_of(const AgentWrite& write, const std::string& key,
                                                AgentRemovals::Mark since, SaveOrigin origin,
                                                std::string_view removed_text);

  RunnerServices services_;
  RunFunction run_;

  // Guards the owned threads and the closing flag. Taken before the registry
  // lock where both are needed, never after it.
  mutable std::mutex threads_mutex_;
  std::condition_variable thread_ended_;
  std::vector<std::unique_ptr<OwnedThread>> threads_;
  bool closing_ = false;
  bool watcher_started_ = false;

  // Signalled, with AppState's registry lock, whenever an entry leaves.
  std::condition_variable entry_left_;

  // Every removal, so that a save, a connection or a start it overlaps
  // never brings the agent or its key back.
  AgentRemovals removals_;
};

}  // namespace tw
