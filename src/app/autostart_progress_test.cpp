#include "app/autostart_progress.h"

#include <future>
#include <thread>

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

}  // namespace
}  // namespace tw
