#include "app/autostart_progress.h"

#include <functional>
#include <future>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tw {
namespace {

constexpr auto kLimit = std::chrono::seconds(10);  // only a wait that never ends takes this long

// Starts wait_for(alias) on a thread of its own and tells when it returned.
std::future<void> waiting_for(AutostartProgress& progress, std::string alias) {
  return std::async(std::launch::async, [&progress, alias] { progress.wait_for(alias); });
}

TEST(AutostartProgress, AWaitEndsWhenItsAgentIsReached) {
  AutostartProgress progress({"uno", "dos"});
  progress.wait_for("otro");  // not started by the autostart: at once
  auto waiter = waiting_for(progress, "dos");
  ASSERT_TRUE(progress.await_waiters(1, kLimit));
  progress.reached("uno");
  progress.reached("dos");
  EXPECT_EQ(waiter.wait_for(kLimit), std::future_status::ready);
  progress.wait_for("uno");  // reached: at once
}

TEST(AutostartProgress, TheEndReleasesEveryWaitEvenBeforeItsAgent) {
  AutostartProgress progress({"uno", "dos"});
  auto first = waiting_for(progress, "uno");
  auto second = waiting_for(progress, "dos");
  ASSERT_TRUE(progress.await_waiters(2, kLimit));
  progress.finish();  // the program closes while the autostart is stuck
  EXPECT_EQ(first.wait_for(kLimit), std::future_status::ready);
  EXPECT_EQ(second.wait_for(kLimit), std::future_status::ready);
  progress.wait_for("uno");
}

// The command thread, reduced to a list of posted jobs that the test runs
// when it chooses.
struct PostedJobs {
  AutostartProgress::Post post() {
    return [this](std::function<void()> job) { jobs.push_back(std::move(job)); };
  }
  void run_all() {
    auto due = std::move(jobs);
    jobs.clear();
    for (auto& job : due) job();
  }
  std::vector<std::function<void()>> jobs;
};

TEST(AutostartProgress, HeldCommandsGoOnInOrderOnceTheAutostartIsDoneWithTheirAgent) {
  AutostartProgress progress({"uno", "dos"});
  PostedJobs queue;
  std::vector<std::string> ran;
  const auto command = [&ran](std::string name) { return [&ran, name] { ran.push_back(name); }; };

  EXPECT_FALSE(progress.hold("otro", command("otro"), queue.post()));  // not started: run it now
  EXPECT_TRUE(progress.hold("dos", command("dos 1"), queue.post()));
  EXPECT_TRUE(progress.hold("dos", [] { throw std::runtime_error("falla"); }, queue.post()));
  EXPECT_TRUE(progress.hold("dos", command("dos 2"), queue.post()));
  EXPECT_TRUE(progress.hold("uno", command("uno"), queue.post()));
  EXPECT_TRUE(progress.await_waiters(4, kLimit));

  progress.reached("uno");
  ASSERT_EQ(queue.jobs.size(), 1u);
  queue.run_all();
  EXPECT_EQ(ran, (std::vector<std::string>{"uno"}));

  progress.reached("dos");
  ASSERT_EQ(queue.jobs.size(), 1u);
  // A command for "dos" that reaches the command thread before the held ones
  // have run goes behind them, although the autostart is past "dos".
  EXPECT_TRUE(progress.hold("dos", command("dos 3"), queue.post()));
  queue.run_all();
  EXPECT_TRUE(queue.jobs.empty());
  EXPECT_EQ(ran, (std::vector<std::string>{"uno", "dos 1", "dos 2", "dos 3"}));
  EXPECT_FALSE(progress.hold("dos", command("dos 4"), queue.post()));  // nothing held any more
}

TEST(AutostartProgress, TheEndHandsOnEveryHeldCommandEvenWhenAQueueRefuses) {
  AutostartProgress progress({"uno", "dos"});
  PostedJobs queue;
  int ran = 0;
  const auto refusing = [](std::function<void()>) { throw std::runtime_error("cerrado"); };
  EXPECT_TRUE(progress.hold("uno", [&ran] { ++ran; }, refusing));
  EXPECT_TRUE(progress.hold("dos", [&ran] { ++ran; }, queue.post()));
  progress.finish();  // the program closes while the autostart is stuck
  ASSERT_EQ(queue.jobs.size(), 1u);
  queue.run_all();
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(progress.hold("tres", [] {}, queue.post()));
}

// A queue that cannot take the job (out of memory) leaves no command waiting
// for ever: each held command of that agent is answered with the error, and
// the agent's later commands run at once. The autostart gets past the agent
// on a thread of its own, as in the program.
TEST(AutostartProgress, AHandOnThatFailsAnswersItsCommandsAndHoldsTheAgentNoLonger) {
  const std::function<void(AutostartProgress&)> ways_past[] = {
      [](AutostartProgress& progress) { progress.reached("uno"); },
      [](AutostartProgress& progress) { progress.finish(); },
  };
  for (const auto& get_past : ways_past) {
    AutostartProgress progress({"uno", "dos"});
    PostedJobs queue;
    const auto refusing = [](std::function<void()>) { throw std::bad_alloc(); };
    std::mutex mutex;
    std::vector<std::string> answers;
    const auto answer = [&](std::string text) {
      return [&, text](const std::string& error) {
        std::lock_guard lock(mutex);
        answers.push_back(text + ": " + error);
      };
    };
    int ran = 0;
    EXPECT_TRUE(progress.hold("uno", [&ran] { ++ran; }, refusing, answer("1")));
    EXPECT_TRUE(progress.hold("uno", [&ran] { ++ran; }, queue.post(), answer("2")));
    EXPECT_TRUE(progress.hold("uno", [&ran] { ++ran; }, queue.post()));  // no way to answer
    std::thread autostart([&] { get_past(progress); });
    autostart.join();
    EXPECT_EQ(ran, 0);
    EXPECT_TRUE(queue.jobs.empty());
    const std::string error = "No se pudo retomar la orden para «uno». Vuelve a intentarlo.";
    EXPECT_EQ(answers, (std::vector<std::string>{"1: " + error, "2: " + error}));
    EXPECT_FALSE(progress.await_waiters(1, std::chrono::milliseconds(0)));
    EXPECT_FALSE(progress.hold("uno", [&ran] { ++ran; }, queue.post()));  // at once now
  }
}

}  // namespace
}  // namespace tw
