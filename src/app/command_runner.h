// The threads the commands run on. Nothing that may touch the keyring (a read
// can take 25 s, a store or a delete 2 min on an unlock prompt) may run on the
// window's thread, so the synchronous commands run in order on one command
// thread, and each asynchronous command, like the start-up's autostart, runs
// on a thread of its own. The runner owns every one of those threads.
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <thread>

namespace tw {

class CommandRunner {
 public:
  CommandRunner();
  CommandRunner(const CommandRunner&) = delete;
  CommandRunner& operator=(const CommandRunner&) = delete;
  // Drops the jobs not started yet and joins every thread (unbounded: call
  // shutdown first where a thread may be stuck).
  virtual ~CommandRunner();

  // Runs `job` on the command thread after every job posted before it.
  // Ignored once shutdown began. A job that throws is caught and dropped;
  // the post itself throws only when memory runs out (tests stand in such a
  // command thread, hence virtual).
  virtual void post(std::function<void()> job);
  // Runs `task` on a new thread at once. Ignored once shutdown began.
  void spawn(std::function<void()> task);

  // Blocks until every posted job and spawned task has ended (tests).
  void wait_idle();

  // Stops accepting work, drops the jobs not started yet and waits up to
  // `limit` for the running ones; false when some did not end in time (those
  // threads are then left to the process exit).
  bool shutdown(std::chrono::milliseconds limit);

 private:
  // What the threads share with the runner. They hold it themselves, so a
  // thread left behind by shutdown never touches a runner that is gone.
  struct Shared;
  struct Task;
  static void command_loop(const std::shared_ptr<Shared>& shared);
  void reap_finished_tasks();  // under the shared mutex

  std::shared_ptr<Shared> shared_;
  std::list<Task> tasks_;  // guarded by the shared mutex
  std::thread command_thread_;
};

}  // namespace tw
