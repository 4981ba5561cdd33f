// When the web process gives memory back (its memory-pressure handler drops
// caches, collects the script heap, throws compiled script away and hands
// free pages back), what the person was doing on the board stays: the text
// they were typing and where they had scrolled the thread. The real window
// over the program's core, its limit set far below what any page needs, so
// the handler releases everything it can at every poll while the board runs.
// Needs a display (scripts/test runs the tests under Xvfb).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "desktop/navigation_rules.h"
#include "page_window.h"
#include "support/linked_computer.h"

namespace tw::test {
namespace {

// Every poll above the strict share: the full release, once a second.
constexpr WebMemoryPressure kAlwaysUnderPressure{
    .limit_mb = 1, .conservative = 0.1, .strict = 0.2, .poll_seconds = 1};

const std::string kBoard = "document.getElementById('con-cuenta').contentWindow.document";
const std::string kThread = kBoard + ".getElementById('hilo')";
const std::string kComposer = kBoard + ".getElementById('texto')";

TEST(MemoryPressure, WhatThePersonTypedAndScrolledStaysWhileTheWebProcessGivesMemoryBack) {
  PageWindow window(PageWindow::StartingAgents{}, TestPages{}, kAlwaysUnderPressure);
  FakeService& service = window.service();
  service.add_agent("eco", "echo");
  service.add_conversation({.id = "larga", .title = "Larga", .members = {"eco"}});
  for (int i = 1; i <= 80; ++i)
    service.add_message("larga", "eco", "mensaje " + std::to_string(i) + "\nuna segunda línea");
  link_computer(service, window.state(), window.credentials());
  ASSERT_TRUE(window.load(std::string(kAppStartUri)));
  ASSERT_TRUE(
      window.wait_for(kBoard + " && " + kBoard + ".querySelectorAll('#hilo li.msg').length === 80"))
      << "the board did not show the thread";

  // The person scrolls the thread up from its end and types a message,
  // key by key.
  window.evaluate("(function (t) { t.scrollTop = Math.round(t.scrollHeight / 3); })(" + kThread +
                  ")");
  window.evaluate(kComposer + ".focus()");
  for (const guint key : {GDK_KEY_h, GDK_KEY_o, GDK_KEY_l, GDK_KEY_a}) window.press_key(key);
  ASSERT_TRUE(window.wait_for(kComposer + ".value === 'hola'")) << "the typing did not arrive";
  // Once the scroll settled the page wakes the waiting messages around the
  // view and keeps the top one in place as they take their heights, which
  // moves the offset: the place is read after that (a busy machine runs it
  // late) and once it stood still.
  ASSERT_TRUE(window.wait_for(
      "(function (t) { var box = t.getBoundingClientRect();"
      " var from = box.top - 2 * t.clientHeight, to = box.bottom + t.clientHeight;"
      " return Array.prototype.every.call(t.children, function (m) {"
      " var r = m.getBoundingClientRect();"
      " return r.bottom < from || r.top > to || !m.classList.contains('lejos'); }); })(" +
      kThread + ")"))
      << "the messages around the view did not wake";
  json scrolled = window.evaluate(kThread + ".scrollTop");
  for (int looks = 0; looks < 50; ++looks) {
    window.wait_until([] { return false; }, std::chrono::milliseconds(300));
    json now = window.evaluate(kThread + ".scrollTop");
    if (now == scrolled) break;
    scrolled = std::move(now);
  }
  ASSERT_GT(scrolled.get<double>(), 0.0);

  // Passes of the board come and go while the handler releases at every poll.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  window.wait_until([&] { return std::chrono::steady_clock::now() >= until; },
                    std::chrono::seconds(10));

  EXPECT_EQ(window.evaluate(kComposer + ".value"), json("hola")) << "the typed text was lost";
  EXPECT_EQ(window.evaluate(kBoard + ".activeElement === " + kComposer), json(true))
      << "the composer lost the focus";
  EXPECT_EQ(window.evaluate(kThread + ".scrollTop"), scrolled) << "the thread's place was lost";
  EXPECT_EQ(window.evaluate(kBoard + ".querySelectorAll('#hilo li.msg').length"), json(80));
  // The board goes on: the next key still reaches the composer.
  window.press_key(GDK_KEY_s);
  EXPECT_TRUE(window.wait_for(kComposer + ".value === 'holas'"));
  EXPECT_TRUE(window.faults().faults().empty()) << "the pages reported faults";
}

}  // namespace
}  // namespace tw::test
