/*
 * Implements the real clock's interruptible wait, a condition variable woken by its deadline or by
 * a callback registered on the stop signal, and one process-wide RealClock.
 */
#include "util/clock.h"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace tw {

bool RealClock::wait_until(const StopSignal& stop, time_point deadline) {
  struct Waiter {
    std::mutex mutex;
    std::condition_variable cv;
    bool woken = false;
  };
  // Shared ownership lets the callback keep the waiter alive even if it runs as this call returns.
  auto waiter = std::make_shared<Waiter>();
  auto registration = stop.on_change([waiter] {
    std::lock_guard lock(waiter->mutex);
    waiter->woken = true;
    waiter->cv.notify_all();
  });
  std::unique_lock lock(waiter->mutex);
  waiter->cv.wait_until(lock, deadline, [&] { return waiter->woken; });
  return waiter->woken;
}

Clock& real_clock() {
  static RealClock clock;
  return clock;
}

}  // namespace tw
