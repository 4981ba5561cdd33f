// A stand-in for one run of an agent's runner, for tests of the supervisor,
// the registry and the wake watcher: each call plays the next scripted
// outcome; with none left it waits (in real time, not on the clock) until the
// agent's stop signal changes. Counts calls and runs in progress per alias.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "runner/supervisor.h"

namespace tw::test {

class ScriptedRun {
 public:
  // cannot_start: ends Final with `why` as the reason it could not start.
  enum class Kind { restart, final_exit, cannot_start, crash, until_stop };
  struct Outcome {
    Kind kind = Kind::until_stop;
    // Moves the fake clock this far before the outcome (a run that lasts).
    std::chrono::seconds lasts{0};
    std::string why;
  };

  // Outcomes for the next calls, in order (for any alias).
  void push(Outcome outcome);
  // While held, a run that saw its stop does not return until release().
  void hold_after_stop();
  void release();

  // The function to hand the supervisor or the registry.
  RunFunction function();

  int calls() const;
  int calls(const std::string& alias) const;
  // The keys the runs were started with, in order.
  std::vector<std::string> keys() const;
  // When each run started, on the services' clock.
  std::vector<Clock::time_point> starts() const;
  // Runs of `alias` in progress now, and the most ever seen at once.
  int active(const std::string& alias) const;
  int most_at_once(const std::string& alias) const;
  // How many runs of a live registration of `alias` (channel open) started
  // while a run of another live registration of it was in progress. A removed
  // registration's run may overlap a new one; two live ones must never.
  int overlaps(const std::string& alias) const;
  // Blocks until `count` calls were made in all (up to a real 10 s).
  bool await_calls(int count) const;
  // Blocks until exactly `count` runs of `alias` are in progress (up to a
  // real 10 s); whether they were.
  bool await_active(const std::string& alias, int count) const;

 private:
  RunOutcome play(const RunnerServices& services, const RunSpec& spec, const StopSignal& stop);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<Outcome> script_;
  bool held_ = false;
  int calls_ = 0;
  std::map<std::string, int> calls_by_alias_;
  std::vector<std::string> keys_;
  std::vector<Clock::time_point> starts_;
  std::map<std::string, int> active_;
  std::map<std::string, int> most_;
  std::mutex running_mutex_;
  std::multimap<std::string, StopSignal> running_;  // guarded by running_mutex_
  std::map<std::string, int> overlaps_;
};

}  // namespace tw::test
