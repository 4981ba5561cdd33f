// What the bridge's events cost the program over time: a busy run sends the
// page hundreds of events a minute for hours, so each must leave nothing
// behind once the page has had it. The real window with a page of the
// app's origin that listens; needs a display (scripts/test runs the tests
// under Xvfb).
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <malloc.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

#include "desktop/main_window.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator interface (GCC ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace tw {
namespace {

using Clock = std::chrono::steady_clock;

// Bytes the heap holds for live allocations (freed ones a sanitizer keeps
// in quarantine are not counted).
double live_heap_bytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return static_cast<double>(__sanitizer_get_current_allocated_bytes());
#else
  return static_cast<double>(mallinfo2().uordblks);
#endif
}

// A page of the app's origin that counts the log events it hears.
constexpr const char* kListeningPage = R"(<!doctype html><meta charset="utf-8"><title>prueba</title>
<script>
window.heard = 0;
window.desktop.listen("runner-log", function () { window.heard += 1; });
</script>)";

class PageBridgeMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = gtk_application_new("app.tamberlowick.desktop.tests", G_APPLICATION_NON_UNIQUE);
    ASSERT_TRUE(g_application_register(G_APPLICATION(app_), nullptr, nullptr));
    auto serve = [](std::string_view) -> std::expected<ServedFile, std::string> {
      return ServedFile{
          .path = "/prueba.html", .content_type = "text/html", .body = kListeningPage};
    };
    window_ = std::make_unique<MainWindow>(app_, serve, WindowOptions{}, [] {});
    ASSERT_TRUE(spin_until([this] { return heard() == 0; }, std::chrono::seconds(60)))
        << "the page did not listen";
  }

  void TearDown() override {
    if (window_) window_->hide();
    window_.reset();
    if (app_ != nullptr) g_object_unref(app_);
  }

  bool spin_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    const guint tick = g_timeout_add(
        25, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool held = done();
    while (!held && Clock::now() < deadline) {
      g_main_context_iteration(nullptr, TRUE);
      held = done();
    }
    g_source_remove(tick);
    return held;
  }

  // How many log events the page heard; -1 before it listens.
  long heard() {
    struct Outcome {
      bool done = false;
      long value = -1;
    } outcome;
    webkit_web_view_evaluate_javascript(
        window_->view(), "typeof window.heard === 'number' ? window.heard : -1", -1, nullptr,
        nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
          auto* out = static_cast<Outcome*>(data);
          JSCValue* value =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
          if (value != nullptr) {
            if (jsc_value_is_number(value)) out->value = jsc_value_to_int32(value);
            g_object_unref(value);
          }
          out->done = true;
        },
        &outcome);
    spin_until([&] { return outcome.done; }, std::chrono::seconds(30));
    return outcome.value;
  }

  // Sends `count` lines of a busy agent's log, a few at a time as a busy run
  // does, and waits until the page has heard every one.
  bool send(int count) {
    constexpr int kBurst = 20;
    long expected = heard();
    for (int sent = 0; sent < count; sent += kBurst) {
      for (int i = sent; i < sent + kBurst && i < count; ++i) {
        window_->bridge().emit(kRunnerLogEvent,
                               R"({"alias":"agente-3","line":"[c-3] ana: @agente-3 pregunta )" +
                                   std::to_string(i) +
                                   R"(: \u00bfqu\u00e9 opinas? Una l\u00ednea como las de un )"
                                   R"(agente ocupado, de unos doscientos bytes.","level":"msg"})");
        ++expected;
      }
      if (!spin_until([&] { return heard() == expected; }, std::chrono::seconds(60))) return false;
    }
    return true;
  }

  GtkApplication* app_ = nullptr;
  std::unique_ptr<MainWindow> window_;
};

// Each event's arguments (its name and payload in their containers, about
// 340 bytes a line) were kept for good: 0.2 MB a minute in a busy run.
TEST_F(PageBridgeMemory, EventsSentToThePageLeaveNothingBehind) {
  constexpr int kEvents = 4000;
  ASSERT_TRUE(send(500));  // what the first events set up once
  const double before = live_heap_bytes();
  ASSERT_TRUE(send(kEvents)) << "the page did not hear every event";
  const double per_event = (live_heap_bytes() - before) / kEvents;
  EXPECT_LT(per_event, 40.0) << "bytes kept per event";
}

}  // namespace
}  // namespace tw

// GTK and WebKit keep process-wide state to the end; like the program, the
// test leaves through _exit once the window is gone.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}
