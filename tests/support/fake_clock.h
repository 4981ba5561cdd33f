// A clock for timing tests: time moves only when the test advances it, and a
// test can wait until the code under test is blocked in a wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "util/clock.h"

namespace tw::test {

class FakeClock final : public Clock {
 public:
  FakeClock();

  time_point now() const override;
  std::chrono::system_clock::time_point wall_now() const override;
  bool wait_until(const StopSignal& stop, time_point deadline) override;
  // Takes "now" under the same lock that records the wait, so a wait begun
  // while the test advances the clock is recorded with the length it asked for.
  bool wait_for(const StopSignal& stop, duration d) override;

  // Moves time forward and wakes every wait whose deadline has come.
  void advance(duration d);
  // Sets the wall-clock time that wall_now() reports (it moves with advance).
  void set_wall(std::chrono::system_clock::time_point wall);
  // Blocks the test until at least `count` threads are waiting in wait_until
  // (up to a real 10 s, so a broken test fails instead of hanging). Returns
  // whether that many were reached.
  bool await_waiters(int count);
  // How many threads are waiting in wait_until right now.
  int waiting() const;
  // Blocks the test until `count` waits have begun since the clock was made
  // (up to a real 10 s); whether they had. Unlike await_waiters, a wait that
  // has just been ended by advance() cannot be mistaken for the next one.
  bool await_waits_begun(std::size_t count);
  // Every duration that a wait asked for (deadline minus now at its start), in order.
  std::vector<duration> requested_waits() const;

 private:
  // Waits until the deadline that `deadline_from(now)` gives, or the stop.
  template <class DeadlineFrom>
  bool wait(const StopSignal& stop, DeadlineFrom deadline_from);

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  time_point now_;
  std::chrono::system_clock::time_point wall_;
  int waiters_ = 0;
  std::vector<duration> requested_;
};

}  // namespace tw::test
