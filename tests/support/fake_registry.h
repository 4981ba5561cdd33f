// An AgentRegistry for tests of its callers (commands, control actions,
// setup): records every call in order and answers what the test scripted,
// success by default. Thread-safe.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runner/registry.h"

namespace tw::test {

class FakeRegistry final : public AgentRegistry {
 public:
  struct Call {
    std::string operation;                      // "start_runner", "stop_runner", "save_agent", ...
    std::string alias;                          // the alias argument, or the agent's alias
    std::optional<AgentConfig> agent;           // save_agent's agent
    AgentBuild build{};                         // connect_agent's: call it to see the agent
    std::optional<std::string> key;             // save_agent's key
    bool existing = false;                      // connect_agent's flag
    AgentBasis basis{};                         // save_agent's basis
    SaveOrigin origin = SaveOrigin::elsewhere;  // of save, remove and connect
  };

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

  // The next calls of `operation` fail with `error` (until cleared with
  // succeed). Applies to the operations that can fail; a restart's failure
  // is not in the agent's log yet.
  void fail(const std::string& operation, std::string error);
  void succeed(const std::string& operation);

  std::vector<Call> calls() const;
  // "operation alias" per call, e.g. "start_runner dev-1", for compact checks.
  std::vector<std::string> call_names() const;
  void clear_calls();

 private:
  std::expected<void, std::string> record(Call call);

  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::map<std::string, std::string> failures_;
};

}  // namespace tw::test
