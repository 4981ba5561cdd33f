#include "platform/cancel_at_deadline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "support/fake_clock.h"

namespace tw {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// Completes a future when the cancellable is cancelled, whichever thread does it.
class CancelledWatch {
 public:
  explicit CancelledWatch(GCancellable* cancellable) : cancellable_(cancellable) {
    handler_ = g_cancellable_connect(cancellable, G_CALLBACK(&CancelledWatch::on_cancelled), this,
                                     nullptr);
  }
  ~CancelledWatch() { g_cancellable_disconnect(cancellable_, handler_); }
  // Waits (up to a real 10 s, so a broken test fails instead of hanging).
  bool wait() { return cancelled_.get_future().wait_for(seconds(10)) == std::future_status::ready; }

 private:
  static void on_cancelled(GCancellable*, gpointer self) {
    static_cast<CancelledWatch*>(self)->cancelled_.set_value();
  }
  GCancellable* cancellable_;
  gulong handler_ = 0;
  std::promise<void> cancelled_;
};

TEST(CancelAtDeadline, CancelsOnlyWhenTheLimitPasses) {
  test::FakeClock clock;
  CancelAtDeadline deadline(clock, minutes(2));
  CancelledWatch watch(deadline.cancellable());
  ASSERT_TRUE(clock.await_waiters(1));
  clock.advance(minutes(2) - seconds(1));
  ASSERT_TRUE(clock.await_waiters(1));
  EXPECT_FALSE(g_cancellable_is_cancelled(deadline.cancellable()));
  EXPECT_FALSE(deadline.expired());

  clock.advance(seconds(1));
  ASSERT_TRUE(watch.wait());
  EXPECT_TRUE(deadline.expired());
}

TEST(CancelAtDeadline, EndingFirstCancelsNothing) {
  test::FakeClock clock;
  GCancellable* kept;
  {
    CancelAtDeadline deadline(clock, minutes(2));
    kept = G_CANCELLABLE(g_object_ref(deadline.cancellable()));
    ASSERT_TRUE(clock.await_waiters(1));
  }
  EXPECT_FALSE(g_cancellable_is_cancelled(kept));
  g_object_unref(kept);
  EXPECT_EQ(clock.requested_waits(), std::vector<Clock::duration>{minutes(2)});
}

}  // namespace
}  // namespace tw
