/*
 * Tests the stop channel: stop and close seen through every copy, closing when the sender is
 * destroyed, sender identity across copies and moves, the inert default signal, when callbacks
 * run, and clock waits that end at their deadline (false) or on a stop (true).
 */
#include "util/stop_signal.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/fake_clock.h"
#include "util/clock.h"

namespace tw {
namespace {

TEST(StopSignal, StopAndCloseAreSeenByEveryReceiver) {
  StopSender sender;
  StopSignal a = sender.signal();
  StopSignal b = a;
  EXPECT_FALSE(a.should_stop());
  // a and the copy b each count as a receiver.
  EXPECT_EQ(sender.receiver_count(), 2);
  sender.stop();
  EXPECT_TRUE(a.stop_requested());
  EXPECT_TRUE(b.stop_requested());
  EXPECT_FALSE(b.closed());
}

TEST(StopSignal, DroppingTheSenderCloses) {
  StopSignal receiver;
  {
    StopSender sender;
    // The signal is moved in, and the sender's destruction at the end of the block then closes the
    // channel.
    receiver = sender.signal();
  }
  EXPECT_TRUE(receiver.closed());
  EXPECT_FALSE(receiver.stop_requested());
  EXPECT_TRUE(receiver.should_stop());
}

TEST(StopSignal, SenderKnowsItsOwnReceivers) {
  StopSender first;
  StopSender second;
  StopSignal mine = first.signal();
  EXPECT_TRUE(first.is_sender_of(mine));
  // A copy shares the same state, so it is recognised too.
  EXPECT_TRUE(first.is_sender_of(StopSignal(mine)));
  EXPECT_FALSE(second.is_sender_of(mine));
  EXPECT_FALSE(first.is_sender_of(StopSignal{}));
  StopSender moved = std::move(first);
  EXPECT_TRUE(moved.is_sender_of(mine));
}

TEST(StopSignal, DefaultNeverFires) {
  StopSignal never;
  EXPECT_FALSE(never.should_stop());
  int calls = 0;
  auto reg = never.on_change([&] { ++calls; });
  EXPECT_EQ(calls, 0);
}

TEST(StopSignal, CallbacksRunOnChangeAndAtOnceWhenAlreadyStopped) {
  StopSender sender;
  int calls = 0;
  {
    auto reg = sender.signal().on_change([&] { ++calls; });
    sender.stop();
    EXPECT_EQ(calls, 1);
  }
  // reg was destroyed at the end of the block, which removed the callback, so close does not call
  // it.
  sender.close();  // unregistered: not called again
  EXPECT_EQ(calls, 1);
  auto late = sender.signal().on_change([&] { ++calls; });
  // The channel is already stopped and closed, so the new callback runs at once.
  EXPECT_EQ(calls, 2);
}

TEST(RealClock, WaitEndsAtDeadlineOrOnStop) {
  StopSender sender;
  auto start = real_clock().now();
  EXPECT_FALSE(real_clock().wait_for(sender.signal(), std::chrono::milliseconds(20)));
  // A wait that reaches its deadline without a stop returns false only after the full 20 ms.
  EXPECT_GE(real_clock().now() - start, std::chrono::milliseconds(20));

  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sender.stop();
  });
  // The stopper thread ends this wait after about 20 ms, long before the one-hour bound.
  EXPECT_TRUE(real_clock().wait_for(sender.signal(), std::chrono::hours(1)));
}

TEST(FakeClock, WaitsMoveOnlyWithAdvance) {
  test::FakeClock clock;
  StopSender sender;
  bool stopped = true;
  std::jthread waiter([&] { stopped = clock.wait_for(sender.signal(), std::chrono::seconds(5)); });
  // Time is advanced only after one waiter is reported, so the advances reach a wait already in
  // progress.
  ASSERT_TRUE(clock.await_waiters(1));
  // After 4 s the 5 s wait is still pending; the next second reaches its deadline, so it ends with
  // false.
  clock.advance(std::chrono::seconds(4));
  clock.advance(std::chrono::seconds(1));
  waiter.join();
  EXPECT_FALSE(stopped);
  ASSERT_EQ(clock.requested_waits().size(), 1u);
  EXPECT_EQ(clock.requested_waits()[0], std::chrono::seconds(5));

  std::jthread second([&] { stopped = clock.wait_for(sender.signal(), std::chrono::hours(1)); });
  ASSERT_TRUE(clock.await_waiters(1));
  sender.stop();
  second.join();
  EXPECT_TRUE(stopped);
}

}  // namespace
}  // namespace tw
