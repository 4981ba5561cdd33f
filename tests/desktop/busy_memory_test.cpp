// What a busy run's events cost the program and its web process over time:
// ten busy agents send the page hundreds of log lines and changes of state a
// minute for hours, so each must leave nothing behind once the page has had
// it: in the program, its heap's live bytes; in the page, what it makes for
// each event, counted there (the web process's own size moves too unevenly
// for a test; tests/desktop/busy_window_bench.py follows it). The real window
// over the program's core; one window for every check, so a program of its
// own. Needs a display (scripts/test runs the tests under Xvfb).
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/navigation_rules.h"
#include "page_window.h"
#include "support/linked_computer.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator interface (GCC ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace tw::test {
namespace {

// Bytes the program's heap holds for live allocations (freed ones a
// sanitizer keeps in quarantine are not counted).
double live_heap_bytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return static_cast<double>(__sanitizer_get_current_allocated_bytes());
#else
  return static_cast<double>(mallinfo2().uordblks);
#endif
}

// A page of the app's origin that listens to the agents' log, as the shell
// page does, and does nothing else.
constexpr const char* kListeningPage = "/prueba-oyente.html";
constexpr const char* kListeningPageHtml = R"(<!doctype html><meta charset="utf-8">
<title>prueba</title>
<script>window.desktop.listen("runner-log", function () {});</script>)";

// What the page has heard of the agents' log and states, counted by
// listeners of the test's own.
constexpr const char* kCountEvents =
    "(function () { window.heard = 0; var count = function () { window.heard += 1; };"
    " window.desktop.listen('runner-log', count); window.desktop.listen('runner-status', count);"
    " return true; })()";

class BusyMemory : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    window_ = new PageWindow(TestPages{{kListeningPage, kListeningPageHtml}});
  }
  static void TearDownTestSuite() {
    delete window_;
    window_ = nullptr;
  }
  void TearDown() override {
    EXPECT_TRUE(window().load("about:blank"));
    EXPECT_TRUE(window().faults().faults().empty()) << "the pages reported faults";
    window().faults().clear();
  }

  static PageWindow& window() { return *window_; }

  // Opens a page of the app and counts the events it hears from then on.
  static void open(std::string_view path) {
    ASSERT_TRUE(window().load("tamberlowick://localhost" + std::string(path)));
    ASSERT_TRUE(window().wait_for("window.desktop && " + std::string(kCountEvents)));
  }

  static std::string alias_of(int i) { return "agente-" + std::to_string(i % 10); }

  // `count` events of ten busy agents, a few at a time as they come, each
  // burst heard by the page before the next; `emit(i)` sends the i-th.
  static bool send(int count, const std::function<void(int)>& emit) {
    constexpr int kBurst = 20;
    long expected = window().evaluate("window.heard").get<long>();
    for (int sent = 0; sent < count; sent += kBurst) {
      for (int i = sent; i < sent + kBurst && i < count; ++i) {
        emit(i);
        ++expected;
      }
      if (!window().wait_for("window.heard === " + std::to_string(expected))) return false;
    }
    return true;
  }

  // Lines of a busy agent's log.
  static bool send_lines(int count) {
    return send(count, [](int i) {
      window().events().runner_log(
          {.alias = alias_of(i),
           .line = "[c-" + std::to_string(i % 10) + "] ana: @" + alias_of(i) + " pregunta " +
                   std::to_string(i) + ": ¿qué opinas? Una línea como las de un agente ocupado.",
           .level = LogLevel::msg});
    });
  }

  // A busy agent's states as it answers, again and again.
  static bool send_states(int count) {
    constexpr RunnerState kStates[] = {RunnerState::thinking, RunnerState::replying,
                                       RunnerState::idle};
    return send(count, [&](int i) {
      window().events().runner_status({.alias = alias_of(i),
                                       .state = kStates[(i / 10) % 3],
                                       .note = "c-" + std::to_string(i % 10)});
    });
  }

  static PageWindow* window_;
};

PageWindow* BusyMemory::window_ = nullptr;

// Each event's arguments (its name and payload in their containers, about
// 340 bytes a line) were kept for good: 0.2 MB a minute in a busy run.
TEST_F(BusyMemory, LinesSentToThePageLeaveNothingInTheProgram) {
  open(kListeningPage);
  constexpr int kLines = 4000;
  // The log store fills up to its bound with the first lines of each agent.
  ASSERT_TRUE(send_lines(3500));
  // Two stretches of lines: what each line leaves behind shows in both, and
  // what the process makes once, whenever it comes, in one (in a fully loaded
  // test run one stretch grew by 3.7 MB, where 7 bytes a line is usual).
  double per_line = std::numeric_limits<double>::max();
  for (int stretch = 0; stretch < 2; ++stretch) {
    const double before = live_heap_bytes();
    ASSERT_TRUE(send_lines(kLines)) << "the page did not hear every line";
    const double grown = (live_heap_bytes() - before) / kLines;
    std::printf("per line %.1f\n", grown);
    per_line = std::min(per_line, grown);
  }
  EXPECT_LT(per_line, 40.0) << "bytes kept per line";
}

// What a page makes while it hears a busy run, counted in it: date
// formatters (each toLocale…String call builds one), canvases, rows of the
// shell's list of agents and the board's participant cards that were not on
// the page before, and texts written as a new text node in place of the one
// an element held. The function takes the page's window.
constexpr const char* kCountMade = R"js((function (page) {
  var window = page, document = page.document, Date = page.Date, Intl = page.Intl;
  window.formattersMade = 0;
  var counted = function (made) {
    return function () {
      window.formattersMade += 1;
      return made.apply(this, arguments);
    };
  };
  ["toLocaleString", "toLocaleDateString", "toLocaleTimeString"].forEach(function (name) {
    Date.prototype[name] = counted(Date.prototype[name]);
  });
  Intl.DateTimeFormat = counted(Intl.DateTimeFormat);
  var KINDS = { canvas: "canvas", row: "#agentes > li", card: ".tarjeta" };
  var ALL = Object.values(KINDS).join(", ");
  var known = new WeakSet(document.querySelectorAll(ALL));
  window.made = { canvas: 0, row: 0, card: 0 };
  window.textsReplaced = 0;
  var isText = function (node) {
    return node.nodeType === 3;
  };
  new MutationObserver(function (records) {
    records.forEach(function (record) {
      if (Array.from(record.addedNodes).some(isText) && Array.from(record.removedNodes).some(isText))
        window.textsReplaced += 1;
      record.addedNodes.forEach(function (node) {
        if (node.nodeType !== 1) return;
        var found = Array.from(node.querySelectorAll(ALL));
        if (node.matches(ALL)) found.push(node);
        found.forEach(function (made) {
          if (known.has(made)) return;
          known.add(made);
          Object.keys(KINDS).forEach(function (kind) {
            if (made.matches(KINDS[kind])) window.made[kind] += 1;
          });
        });
      });
    });
  }).observe(document.documentElement, { childList: true, subtree: true });
  return true;
}))js";

const json kNothingMade = {{"canvas", 0}, {"row", 0}, {"card", 0}};

// The shell page keeps each agent's last 200 lines, each stamped with the
// time of day, and its list of agents follows every change of state. A date
// formatter built for every line (tens of kilobytes the engine frees only
// when it next collects; the web process grew by about 100 MB) and the list
// made again at every change of state, a new canvas for every agent's figure
// among it (WebKit keeps part of each drawn canvas a page lets go), grew the
// web process while ten agents were busy.
TEST_F(BusyMemory, ShellPageMakesNothingNewPerLineOrState) {
  {
    AppState& state = window().state();
    std::lock_guard lock(state.config_mutex);
    state.config.agents.clear();
    for (int i = 0; i < 10; ++i)
      state.config.agents.push_back(
          AgentConfig{.alias = alias_of(i), .provider = "echo", .autostart = false});
  }
  open("/index.html");
  ASSERT_TRUE(window().wait_for("document.querySelectorAll('#agentes canvas').length === 10"));
  ASSERT_EQ(window().evaluate(std::string(kCountMade) + "(window)"), json(true));
  ASSERT_TRUE(send_lines(500)) << "the page did not hear every line";
  ASSERT_TRUE(send_states(500)) << "the page did not hear every state";
  EXPECT_EQ(window().evaluate("window.formattersMade"), json(0)) << "date formatters made";
  EXPECT_EQ(window().evaluate("window.made"), kNothingMade) << "made on the page";
  // The list was made again for the last state.
  EXPECT_EQ(window().evaluate("document.querySelectorAll('#agentes .punto.piensa').length"),
            json(10));
}

// The board's map shows a card for each participant of the conversation;
// ten busy agents change state several times a minute, and each change made
// every card again, its figure with it: the web process grew by about
// 1.5 MB a minute while the board was open. A card's note changes with each
// state too ("responde a #27 de ana"), and a note written as a new text node
// left WebKit holding the line-breaking positions of the text it replaced,
// about 0.5 KB for every distinct note, up to tens of megabytes.
TEST_F(BusyMemory, BoardCardsShowChangesOfStateInPlace) {
  FakeService& service = window().service();
  // The board reads the agents' presence against the real clock, and shows
  // a card's note only while its agent is present: the service's model time
  // is brought up to the real time, and the agents seen just before, at each
  // step, however long the steps before it took on a busy machine.
  const auto seen_just_now = [&] {
    service.advance_to(std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count());
    for (int i = 0; i < 10; ++i) service.set_seen(alias_of(i), 2);
  };
  std::vector<std::string> members;
  for (int i = 0; i < 10; ++i) {
    service.add_agent(alias_of(i), "echo");
    members.push_back(alias_of(i));
  }
  seen_just_now();
  service.add_conversation({.id = "tranquila", .title = "Tranquila", .members = members});
  service.add_message("tranquila", "ana", "Una nota que nadie contesta.");
  link_computer(service, window().state(), window().credentials());
  const std::string board = "document.getElementById('con-cuenta').contentWindow";
  const std::string cards = board + ".document.querySelectorAll('#tarjetas .tarjeta')";
  ASSERT_TRUE(window().load(std::string(kAppStartUri)));
  ASSERT_TRUE(window().wait_for(board + " && " + board + ".Mapa && " + cards + ".length === 10"));
  ASSERT_EQ(window().evaluate(std::string(kCountMade) + "(" + board + ")"), json(true));
  // Each round, every agent thinks or rests in a conversation of its own.
  for (int round = 1; round <= 4; ++round) {
    const std::string note = "ronda " + std::to_string(round);
    seen_just_now();
    for (int i = 0; i < 10; ++i)
      service.set_activity(alias_of(i), (round + i) % 2 ? "thinking" : "idle",
                           "c-" + std::to_string(i), 0, note);
    ASSERT_TRUE(window().wait_for("Array.from(" + cards +
                                  ").every(function (card) { return "
                                  "card.querySelector('.nota').textContent === '" +
                                  note + "'; })"))
        << "the cards did not show " << note;
  }
  EXPECT_EQ(window().evaluate(board + ".made"), kNothingMade) << "made on the board";
  EXPECT_EQ(window().evaluate(board + ".textsReplaced"), json(0))
      << "texts of the board written as new text nodes";
}

}  // namespace
}  // namespace tw::test
