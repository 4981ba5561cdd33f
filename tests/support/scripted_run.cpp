/*
 * Implements the scripted runner function. Each call to play takes the next pushed outcome and
 * records the call, its key, its start time and per-alias counts. An empty script means waiting
 * until stop. mutex_ guards the script and counters, while running_mutex_ guards the stop signals
 * of runs in progress. A Leave guard undoes a run's entries on every way out of play. Waiters
 * block on changed_, which is notified after each count change.
 */
#include "support/scripted_run.h"

#include <stdexcept>

#include "support/fake_clock.h"

namespace tw::test {

namespace {
// Real-time cap for the await helpers, so an unmet expectation returns false instead of hanging
// the test.
constexpr auto kLimit = std::chrono::seconds(10);
}

void ScriptedRun::push(Outcome outcome) {
  std::lock_guard lock(mutex_);
  script_.push_back(outcome);
}

void ScriptedRun::hold_after_stop() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void ScriptedRun::release() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  changed_.notify_all();
}

RunFunction ScriptedRun::function() {
  // The lambda captures this, so the ScriptedRun must outlive every run started through it.
  return [this](const RunnerServices& services, const RunSpec& spec, StopSignal stop) {
    return play(services, spec, stop);
  };
}

RunOutcome ScriptedRun::play(const RunnerServices& services, const RunSpec& spec,
                             const StopSignal& stop) {
  const std::string& alias = spec.agent.alias;
  Outcome outcome;
  std::multimap<std::string, StopSignal>::iterator mine;
  {
    std::lock_guard lock(mutex_);
    ++calls_;
    ++calls_by_alias_[alias];
    keys_.push_back(spec.key);
    starts_.push_back(services.clock.now());
    // Example: with one run of "a" already in progress, this makes active 2 and raises most_ to at
    // least 2.
    int& now_active = ++active_[alias];
    most_[alias] = std::max(most_[alias], now_active);
    // With the script empty, outcome keeps its default kind, until_stop.
    if (!script_.empty()) {
      outcome = script_.front();
      script_.pop_front();
    }
  }
  {
    // A lock of its own: the stop's callback below takes mutex_ under the
    // signal's lock, and closed() takes the signal's lock.
    std::lock_guard lock(running_mutex_);
    auto [first, last] = running_.equal_range(alias);
    int open = 0;
    // Counts the other open stop signals of this alias. For example, two earlier entries with open
    // signals add 2. A run whose own signal is already closed adds nothing.
    if (!stop.closed())
      for (auto other = first; other != last; ++other)
        if (!other->second.closed()) ++open;
    // The iterator is kept so Leave erases exactly this entry and not another run of the same
    // alias.
    mine = running_.emplace(alias, stop);
    // mutex_ is taken inside running_mutex_ and never the other way round, so the two locks have
    // one order.
    std::lock_guard counts(mutex_);
    overlaps_[alias] += open;
  }
  changed_.notify_all();
  // Its destructor runs on every exit, including the crash throw, so running_ and active_ never
  // keep a finished run.
  struct Leave {
    ScriptedRun* self;
    std::string alias;
    std::multimap<std::string, StopSignal>::iterator entry;
    ~Leave() {
      {
        {
          std::lock_guard lock(self->running_mutex_);
          self->running_.erase(entry);
        }
        std::lock_guard lock(self->mutex_);
        --self->active_[alias];
      }
      self->changed_.notify_all();
    }
  } leave{this, alias, mine};

  if (outcome.lasts.count() > 0) {
    // Only a FakeClock is moved; with any other clock, lasts has no effect.
    if (auto* fake = dynamic_cast<FakeClock*>(&services.clock)) fake->advance(outcome.lasts);
  }
  switch (outcome.kind) {
    case Kind::restart:
      return RunnerExit::Restart;
    case Kind::final_exit:
      return RunnerExit::Final;
    case Kind::cannot_start:
      return RunOutcome{RunnerExit::Final, outcome.why};
    case Kind::crash:
      throw std::runtime_error("the run crashed");
    case Kind::until_stop:
      break;
  }
  bool stopped = false;
  // stopped is set under mutex_, the lock the wait below holds, so a change between registering
  // and waiting is not missed. The registration stays alive until the wait ends.
  auto registration = stop.on_change([&] {
    std::lock_guard lock(mutex_);
    stopped = true;
    changed_.notify_all();
  });
  std::unique_lock lock(mutex_);
  // No time limit here. The run returns only once its stop changed and no hold is in force;
  // release() wakes it.
  changed_.wait(lock, [&] { return stopped && !held_; });
  return RunnerExit::Stopped;
}

int ScriptedRun::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

int ScriptedRun::calls(const std::string& alias) const {
  std::lock_guard lock(mutex_);
  auto found = calls_by_alias_.find(alias);
  return found == calls_by_alias_.end() ? 0 : found->second;
}

std::vector<std::string> ScriptedRun::keys() const {
  std::lock_guard lock(mutex_);
  return keys_;
}

std::vector<Clock::time_point> ScriptedRun::starts() const {
  std::lock_guard lock(mutex_);
  return starts_;
}

int ScriptedRun::active(const std::string& alias) const {
  std::lock_guard lock(mutex_);
  auto found = active_.find(alias);
  return found == active_.end() ? 0 : found->second;
}

int ScriptedRun::overlaps(const std::string& alias) const {
  std::lock_guard lock(mutex_);
  auto found = overlaps_.find(alias);
  return found == overlaps_.end() ? 0 : found->second;
}

int ScriptedRun::most_at_once(const std::string& alias) const {
  std::lock_guard lock(mutex_);
  auto found = most_.find(alias);
  return found == most_.end() ? 0 : found->second;
}

bool ScriptedRun::await_calls(int count) const {
  std::unique_lock lock(mutex_);
  // False when fewer than count calls were made within kLimit.
  return changed_.wait_for(lock, kLimit, [&] { return calls_ >= count; });
}

bool ScriptedRun::await_active(const std::string& alias, int count) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, kLimit, [&] {
    auto found = active_.find(alias);
    // This is exact equality: waiting for 1 fails if two runs stay in progress for the whole
    // limit.
    return (found == active_.end() ? 0 : found->second) == count;
  });
}

}  // namespace tw::test
