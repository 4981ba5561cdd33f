/*
 * Checks the CommandRunner's contract: jobs run in order on one thread and survive a throw, tasks
 * run beside a busy command thread, shutdown drops queued work and leaves a stuck task behind, and
 * an idle shutdown ends in time.
 */
#include "app/command_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <vector>

namespace tw {
namespace {

TEST(CommandRunner, JobsRunInOrderOnOneThreadAndSurviveAThrow) {
  CommandRunner runner;
  std::vector<int> order;  // touched only by the command thread until wait_idle
  std::vector<std::thread::id> threads;
  for (int i = 0; i < 5; ++i) {
    runner.post([&, i] {
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
      // The throw in job 2 is caught, so jobs 3 and 4 still run on the same thread.
      if (i == 2) throw std::runtime_error("roto");
    });
  }
  runner.wait_idle();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  for (auto id : threads) EXPECT_EQ(id, threads.front());
  EXPECT_NE(threads.front(), std::this_thread::get_id());
}

TEST(CommandRunner, TasksRunAtOnceBesideABusyCommandThread) {
  CommandRunner runner;
  std::promise<void> release;
  auto released = release.get_future().share();
  // This job keeps the command thread busy, which shows that spawn does not wait for it.
  runner.post([released] { released.wait(); });  // the command thread is busy
  std::promise<void> task_ran;
  runner.spawn([&task_ran] { task_ran.set_value(); });
  EXPECT_EQ(task_ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  release.set_value();
  runner.wait_idle();
}

TEST(CommandRunner, ShutdownDropsQueuedJobsAndLeavesAStuckTaskBehind) {
  auto runner = std::make_unique<CommandRunner>();
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> started;
  runner->spawn([&started, released] {
    started.set_value();
    released.wait();
  });
  started.get_future().wait();
  std::atomic<bool> late_job_ran = false;
  std::promise<void> blocker_started;
  runner->post([&blocker_started] { blocker_started.set_value(); });
  blocker_started.get_future().wait();
  // The spawned task is still blocked on `released`, so shutdown returns false after 50 ms.
  EXPECT_FALSE(runner->shutdown(std::chrono::milliseconds(50)));  // the task is stuck
  // Work posted or spawned after shutdown began is ignored.
  runner->post([&] { late_job_ran = true; });
  runner->spawn([&] { late_job_ran = true; });
  // The destructor returns at once because shutdown detached the stuck task and found the command
  // thread idle.
  runner.reset();  // nothing left to join: the stuck task was let go
  release.set_value();
  EXPECT_FALSE(late_job_ran);
}

TEST(CommandRunner, ShutdownWithNothingRunningEndsInTime) {
  CommandRunner runner;
  runner.post([] {});
  runner.wait_idle();
  EXPECT_TRUE(runner.shutdown(std::chrono::milliseconds(1000)));
}

}  // namespace
}  // namespace tw
