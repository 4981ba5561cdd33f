// Bounds a blocking GLib call: the cancellable handed to the call is cancelled
// when the deadline passes, unless the guard is destroyed first. Used where the
// keyring may put an unlock prompt on screen, so a call waits for the user for
// a while but never for ever.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <thread>

#include "util/clock.h"
#include "util/stop_signal.h"

namespace tw {

class CancelAtDeadline {
 public:
  CancelAtDeadline(Clock& clock, Clock::duration limit);
  CancelAtDeadline(const CancelAtDeadline&) = delete;
  CancelAtDeadline& operator=(const CancelAtDeadline&) = delete;
  // Stops watching and waits for the watcher to end.
  ~CancelAtDeadline();

  // The cancellable to pass to the blocking call; owned by the guard.
  GCancellable* cancellable() const { return cancellable_; }
  // Whether the deadline passed (and the cancellable was cancelled).
  bool expired() const { return expired_.load(); }

 private:
  GCancellable* cancellable_;
  std::atomic<bool> expired_{false};
  StopSender done_;
  std::jthread watcher_;
};

}  // namespace tw
