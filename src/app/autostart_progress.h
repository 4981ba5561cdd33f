// How far the start-up's autostart has come. The pages get their commands as
// soon as the window and the state exist, while the agents that start by
// themselves are still being started beside them (a keyring read each can
// take seconds). A command that would touch one of those agents before the
// autostart has dealt with it (save, start, stop, remove, connect) waits for
// that, so it acts on the agent as it stands after its start; every other
// command runs at once. The synchronous commands wait here, held aside rather
// than blocking the one command thread, so that a wait for one agent holds no
// command for another.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

class AutostartProgress {
 public:
  // Hands a job on to a queue that runs its jobs one at a time, in the order
  // they were handed, on the thread that calls hold (the command thread).
  using Post = std::function<void(std::function<void()>)>;
  // Answers a held command with an error text instead of running it.
  using Refuse = std::function<void(const std::string&)>;

  // The aliases the autostart will deal with, in its order. An empty list
  // is over at once.
  explicit AutostartProgress(std::vector<std::string> aliases = {});
  AutostartProgress(const AutostartProgress&) = delete;
  AutostartProgress& operator=(const AutostartProgress&) = delete;

  // The autostart is done with the first alias it had not reached yet (that
  // agent started, was skipped or failed to start).
  void reached(std::string_view alias);
  // The autostart is over, or will never go on (the program is closing):
  // nothing waits any longer, and every held command is handed on.
  void finish();

  // Blocks until the autostart has dealt with every occurrence of `alias`,
  // or is over; returns at once for an alias it does not start.
  void wait_for(std::string_view alias);

  // Holds `command` while the autostart has not dealt with `alias`, or while
  // an earlier command for `alias` is still held (even once the autostart is
  // past it, so that the commands for one agent keep their order), and
  // answers true. When the autostart is done with `alias`, `post` of the
  // alias's first held command gets one job that runs them all in the order
  // they came; a command held meanwhile joins them. Answers false, holding
  // nothing, when there is nothing to wait for: the caller runs it at once.
  // The queue behind `post` must not outlive this object. A held command that
  // throws is dropped; the next ones still run. When `post` throws, the
  // alias's held commands do not run: each is answered through its `refuse`
  // (dropped unanswered without one), and the alias's commands run at once
  // from then on.
  bool hold(std::string_view alias, std::function<void()> command, Post post,
            Refuse refuse = nullptr);

  // Tests: blocks until `count` calls are waiting (in wait_for, or held), or
  // `limit` passed; whether they were.
  bool await_waiters(std::size_t count, std::chrono::milliseconds limit);

 private:
  struct HeldCommand {
    std::function<void()> run;
    Refuse refuse;
  };
  // The commands held for one alias.
  struct Held {
    std::deque<HeldCommand> commands;
    Post post;
    bool handed_on = false;  // its job is posted
  };
  // The held commands of one alias that are due to go on.
  struct HandOn {
    Post post;
    std::string alias;
  };

  bool pending(std::string_view alias) const;  // under the mutex
  // The held aliases that no longer wait, each taken once (under the mutex).
  std::vector<HandOn> due_hand_ons();
  // Posts their jobs, once the mutex is released.
  void hand_on(std::vector<HandOn>& due) noexcept;
  // Lets go of the commands held for `alias`, whose job could not be posted,
  // answering each with the error.
  void refuse_held(const std::string& alias) noexcept;
  // Runs the commands held for `alias`, in order, until none is left.
  void run_held(const std::string& alias);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> left_;  // not reached yet, in order
  bool over_ = false;
  std::size_t waiters_ = 0;
  std::map<std::string, Held, std::less<>> held_;
};

}  // namespace tw
