// How far the start-up's autostart has come. The pages get their commands as
// soon as the window and the state exist, while the agents that start by
// themselves are still being started beside them (a keyring read each can
// take seconds). A command that would touch one of those agents before the
// autostart has dealt with it (save, start, stop, remove, connect) waits for
// that, so it acts on the agent as it stands after its start; every other
// command runs at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

class AutostartProgress {
 public:
  // The aliases the autostart will deal with, in its order. An empty list
  // is over at once.
  explicit AutostartProgress(std::vector<std::string> aliases = {});
  AutostartProgress(const AutostartProgress&) = delete;
  AutostartProgress& operator=(const AutostartProgress&) = delete;

  // The autostart is done with the first alias it had not reached yet (that
  // agent started, was skipped or failed to start).
  void reached(std::string_view alias);
  // The autostart is over, or will never go on (the program is closing):
  // nothing waits any longer.
  void finish();

  // Blocks until the autostart has dealt with every occurrence of `alias`,
  // or is over; returns at once for an alias it does not start.
  void wait_for(std::string_view alias);

  // Tests: blocks until `count` callers are waiting in wait_for, or `limit`
  // passed; whether they were.
  bool await_waiters(std::size_t count, std::chrono::milliseconds limit);

 private:
  bool pending(std::string_view alias) const;  // under the mutex

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> left_;  // not reached yet, in order
  bool over_ = false;
  std::size_t waiters_ = 0;
};

}  // namespace tw
