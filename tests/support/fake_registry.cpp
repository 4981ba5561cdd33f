/*
 * Implements each AgentRegistry operation by passing a Call to record, which appends it to calls_
 * and looks up failures_ by operation name under one mutex. A scripted failure stays in place
 * until succeed erases it, so every later call of that operation fails too. Operations that return
 * void still log their call but drop the error. wait_all_ended and join_all turn the error into
 * false, and restart_runner wraps it in a StartFailure.
 */
#include "support/fake_registry.h"

namespace tw::test {

std::expected<void, std::string> FakeRegistry::record(Call call) {
  std::lock_guard lock(mutex_);
  // The lookup happens before call is moved into calls_, while call.operation is still intact.
  auto failure = failures_.find(call.operation);
  // Failing calls are recorded too, so calls() shows every attempt, not only the successes.
  calls_.push_back(std::move(call));
  if (failure != failures_.end()) return std::unexpected(failure->second);
  return {};
}

std::expected<void, std::string> FakeRegistry::start_runner(const std::string& alias) {
  // Positional initialization fills operation and alias and leaves the other fields at their
  // defaults.
  return record({"start_runner", alias});
}

void FakeRegistry::stop_runner(const std::string& alias) {
  (void)record({"stop_runner", alias});
}

std::expected<void, StartFailure> FakeRegistry::restart_runner(const std::string& alias) {
  auto restarted = record({"restart_runner", alias});
  // The scripted text is moved into a StartFailure.
  if (!restarted) return std::unexpected(StartFailure{std::move(restarted.error())});
  return {};
}

std::expected<void, std::string> FakeRegistry::save_agent(const AgentConfig& agent,
                                                          const std::optional<std::string>& key,
                                                          const AgentBasis& basis,
                                                          SaveOrigin origin) {
  // The alias is taken from agent.alias, so call_names shows which agent was saved.
  return record({.operation = "save_agent",
                 .alias = agent.alias,
                 .agent = agent,
                 .key = key,
                 .basis = basis,
                 .origin = origin});
}

std::expected<void, std::string> FakeRegistry::remove_agent(const std::string& alias,
                                                            SaveOrigin origin) {
  return record({.operation = "remove_agent", .alias = alias, .origin = origin});
}

std::expected<void, std::string> FakeRegistry::connect_agent(const std::string& alias,
                                                             const AgentBuild& build, bool existing,
                                                             SaveOrigin origin) {
  return record({.operation = "connect_agent",
                 .alias = alias,
                 .build = build,
                 .existing = existing,
                 .origin = origin});
}

void FakeRegistry::start_wake_watcher() {
  (void)record({"start_wake_watcher", ""});
}

void FakeRegistry::stop_all() {
  (void)record({"stop_all", ""});
}

bool FakeRegistry::wait_all_ended(std::chrono::milliseconds) {
  // The limit is ignored and the call returns at once.
  return record({"wait_all_ended", ""}).has_value();
}

bool FakeRegistry::join_all(std::chrono::milliseconds) {
  return record({"join_all", ""}).has_value();
}

void FakeRegistry::fail(const std::string& operation, std::string error) {
  std::lock_guard lock(mutex_);
  // Replaces any earlier error for the same operation.
  failures_[operation] = std::move(error);
}

void FakeRegistry::succeed(const std::string& operation) {
  std::lock_guard lock(mutex_);
  failures_.erase(operation);
}

std::vector<FakeRegistry::Call> FakeRegistry::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> FakeRegistry::call_names() const {
  std::vector<std::string> out;
  for (const auto& call : calls())
    out.push_back(call.alias.empty() ? call.operation : call.operation + " " + call.alias);
  return out;
}

void FakeRegistry::clear_calls() {
  std::lock_guard lock(mutex_);
  // Clears the log but leaves scripted failures in place.
  calls_.clear();
}

}  // namespace tw::test
