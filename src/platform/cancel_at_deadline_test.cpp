#include "platform/cancel_at_deadline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "support/fake_clock.h"

namespace tw {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

gboolean finish_task(GAsyncResult* result, GError** error) {
  return g_task_propagate_boolean(G_TASK(result), error);
}

TEST(CallUntilDeadline, ACallThatEndsInTimeGivesItsResult) {
  test::FakeClock clock;
  GCancellable* seen = nullptr;
  auto failed = call_until_deadline(
      clock, minutes(2),
      [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
        seen = G_CANCELLABLE(g_object_ref(cancellable));
        GTask* task = g_task_new(nullptr, cancellable, callback, data);
        g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_FAILED, "the keyring said no");
        g_object_unref(task);
      },
      &finish_task);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(*failed, std::unexpected(std::string("the keyring said no")));
  EXPECT_FALSE(g_cancellable_is_cancelled(seen));
  g_object_unref(seen);

  auto succeeded = call_until_deadline(
      clock, minutes(2),
      [](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
        GTask* task = g_task_new(nullptr, cancellable, callback, data);
        g_task_return_boolean(task, TRUE);
        g_object_unref(task);
      },
      &finish_task);
  ASSERT_TRUE(succeeded.has_value());
  EXPECT_TRUE(succeeded->has_value());
}

// A keyring whose unlock prompt is dismissed does not always complete the
// call; the wait must end at the deadline all the same.
TEST(CallUntilDeadline, ACallThatIgnoresItsCancelIsLeftAtTheDeadline) {
  test::FakeClock clock;
  GTask* stuck = nullptr;
  GCancellable* seen = nullptr;
  std::promise<void> started;
  auto outcome = std::async(std::launch::async, [&] {
    return call_until_deadline(
        clock, minutes(2),
        [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
          seen = G_CANCELLABLE(g_object_ref(cancellable));
          stuck = g_task_new(nullptr, nullptr, callback, data);  // never looks at the cancel
          started.set_value();
        },
        &finish_task);
  });
  // Real 10 s limits, so a broken wait fails the test instead of hanging it.
  ASSERT_EQ(started.get_future().wait_for(seconds(10)), std::future_status::ready);
  ASSERT_TRUE(clock.await_waiters(1));
  clock.advance(minutes(2) - seconds(1));
  ASSERT_TRUE(clock.await_waiters(1));
  EXPECT_FALSE(g_cancellable_is_cancelled(seen));

  clock.advance(seconds(1));
  ASSERT_EQ(outcome.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_EQ(outcome.get(), std::nullopt);
  EXPECT_TRUE(g_cancellable_is_cancelled(seen));
  EXPECT_EQ(clock.requested_waits(), std::vector<Clock::duration>{minutes(2)});

  // The call answers after all, long after it was left: nothing breaks.
  GMainContext* context = g_main_context_ref(g_task_get_context(stuck));
  g_task_return_boolean(stuck, TRUE);
  g_object_unref(stuck);
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_unref(context);
  g_object_unref(seen);
}

}  // namespace
}  // namespace tw
