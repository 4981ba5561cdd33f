#include "platform/cancel_at_deadline.h"

namespace tw {

CancelAtDeadline::CancelAtDeadline(Clock& clock, Clock::duration limit)
    : cancellable_(g_cancellable_new()) {
  Clock::time_point deadline = clock.now() + limit;
  watcher_ = std::jthread([this, &clock, deadline, done = done_.signal()] {
    if (!clock.wait_until(done, deadline)) {
      expired_ = true;
      g_cancellable_cancel(cancellable_);
    }
  });
}

CancelAtDeadline::~CancelAtDeadline() {
  done_.stop();
  watcher_.join();
  g_object_unref(cancellable_);
}

}  // namespace tw
