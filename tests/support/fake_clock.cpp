/*
 * Keeps a steady time and a wall time that move only through advance, both guarded by one mutex.
 * That mutex's condition variable serves three kinds of waiter: threads in wait_until or wait_for,
 * tests in await_waiters, and tests in await_waits_begun. Each wait records the length it asked
 * for and counts itself in waiters_ while it is blocked; a StopSignal callback can wake it early.
 */
#include "support/fake_clock.h"

namespace tw::test {

FakeClock::FakeClock()
    : now_(time_point{} + std::chrono::hours(1)),
      wall_(std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 56)) {}

Clock::time_point FakeClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

std::chrono::system_clock::time_point FakeClock::wall_now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

template <class DeadlineFrom>
bool FakeClock::wait(const StopSignal& stop, DeadlineFrom deadline_from) {
  // The callback runs under the signal's own lock, so the wait below must not
  // ask the signal anything while holding mutex_: it reads `woken` instead.
  bool woken = false;
  // The registration stays in place until wait returns; woken is written under mutex_, so the
  // predicate below reads it consistently.
  auto registration = stop.on_change([this, &woken] {
    std::lock_guard lock(mutex_);
    woken = true;
    cv_.notify_all();
  });
  std::unique_lock lock(mutex_);
  const time_point deadline = deadline_from(now_);
  // A wait_until with a deadline in the past records a negative length and returns at once: with
  // now at 1 h and a deadline at 1 h − 5 s, it records −5 s.
  requested_.push_back(deadline - now_);
  ++waiters_;
  // Wakes tests in await_waiters and await_waits_begun so they recheck their counts.
  cv_.notify_all();
  cv_.wait(lock, [&] { return now_ >= deadline || woken; });
  --waiters_;
  // Reports true when the stop fired, even if the deadline had also passed.
  return woken;
}

bool FakeClock::wait_until(const StopSignal& stop, time_point deadline) {
  return wait(stop, [deadline](time_point) { return deadline; });
}

bool FakeClock::wait_for(const StopSignal& stop, duration d) {
  return wait(stop, [d](time_point now) { return now + d; });
}

void FakeClock::advance(duration d) {
  std::lock_guard lock(mutex_);
  now_ += d;
  // The wall time moves by the same amount, converted to the system clock's resolution.
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  cv_.notify_all();
}

void FakeClock::set_wall(std::chrono::system_clock::time_point wall) {
  std::lock_guard lock(mutex_);
  wall_ = wall;
}

bool FakeClock::await_waiters(int count) {
  std::unique_lock lock(mutex_);
  // wait_for with a predicate returns the predicate's last value, so a 10 s timeout gives false.
  return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return waiters_ >= count; });
}

bool FakeClock::await_waits_begun(std::size_t count) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return requested_.size() >= count; });
}

int FakeClock::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_;
}

std::vector<Clock::duration> FakeClock::requested_waits() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

}  // namespace tw::test
