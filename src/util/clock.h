// Every wait of the program goes through a Clock so that timing tests can use
// a fake one and never sleep.
#pragma once

#include <chrono>

#include "util/stop_signal.h"

namespace tw {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  // Monotonic time, for deadlines.
  virtual time_point now() const = 0;
  // Wall-clock time, for time stamps shown to people.
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
  // Waits until `deadline` or until `stop` should stop, whichever comes first.
  // Returns true when woken by the stop signal (also when it was already set).
  virtual bool wait_until(const StopSignal& stop, time_point deadline) = 0;

  // Waits `d` from now; same result as wait_until.
  virtual bool wait_for(const StopSignal& stop, duration d) { return wait_until(stop, now() + d); }
  // A pause that nothing interrupts.
  void sleep_for(duration d) { wait_for(StopSignal{}, d); }
};

// The real steady and system clocks.
class RealClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::now();
  }
  bool wait_until(const StopSignal& stop, time_point deadline) override;
};

// The process-wide real clock.
Clock& real_clock();

}  // namespace tw
