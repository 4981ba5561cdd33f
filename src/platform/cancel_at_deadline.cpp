#include "platform/cancel_at_deadline.h"

#include <atomic>
#include <memory>
#include <thread>

#include "util/stop_signal.h"

namespace tw {
namespace {

// What the callback writes. Shared with the callback's user data, so a call
// that was left behind and completes later still finds it alive.
struct PendingCall {
  explicit PendingCall(FinishGlibCall finish) : finish(finish) {}
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;
  ~PendingCall() { g_clear_error(&error); }

  FinishGlibCall finish;
  bool done = false;
  bool ok = false;
  GError* error = nullptr;
};

void on_call_done(GObject* /*source*/, GAsyncResult* result, gpointer data) {
  auto* holder = static_cast<std::shared_ptr<PendingCall>*>(data);
  PendingCall& call = **holder;
  call.ok = call.finish(result, &call.error);
  call.done = true;
  delete holder;
}

}  // namespace

std::optional<std::expected<void, std::string>> call_until_deadline(Clock& clock,
                                                                    Clock::duration limit,
                                                                    const StartGlibCall& start,
                                                                    FinishGlibCall finish) {
  auto call = std::make_shared<PendingCall>(finish);
  GMainContext* context = g_main_context_new();
  GCancellable* cancellable = g_cancellable_new();
  g_main_context_push_thread_default(context);
  {
    std::atomic<bool> expired{false};
    StopSender done;
    const Clock::time_point deadline = clock.now() + limit;
    std::jthread watcher([&clock, &expired, context, deadline, signal = done.signal()] {
      if (!clock.wait_until(signal, deadline)) {
        expired = true;
        g_main_context_wakeup(context);
      }
    });
    start(cancellable, &on_call_done, new std::shared_ptr<PendingCall>(call));
    while (!call->done && !expired) g_main_context_iteration(context, TRUE);
    done.stop();
  }
  if (call->done) {
    // Lets the call's own clean-up run, as GLib's synchronous wrappers do.
    while (g_main_context_iteration(context, FALSE)) {
    }
  } else {
    // Cancelled on this thread, while the private context is still the
    // thread's default, so whatever the call does about it stays on that
    // context (a keyring is asked to take its prompt away); nothing waits for it.
    g_cancellable_cancel(cancellable);
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  g_object_unref(cancellable);

  if (!call->done) return std::nullopt;
  if (call->ok) return std::expected<void, std::string>{};
  std::string message = call->error && call->error->message ? call->error->message : "";
  return std::expected<void, std::string>(std::unexpect, std::move(message));
}

}  // namespace tw
