#include "desktop/page_event_backlog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw {
namespace {

std::string line(const std::string& alias, const std::string& text) {
  return R"({"alias":")" + alias + R"(","line":")" + text + R"(","level":"info"})";
}

std::string status(const std::string& alias, const std::string& state, const std::string& note) {
  return R"({"alias":")" + alias + R"(","state":")" + state + R"(","note":")" + note + R"("})";
}

using Events = std::vector<PageEventBacklog::Event>;

PageEventBacklog::Event log_event(const std::string& payload) {
  return {"runner-log", payload};
}

PageEventBacklog::Event status_event(const std::string& payload) {
  return {"runner-status", payload};
}

TEST(PageEventBacklog, LinesSaidBeforeTheFirstListenArriveThenInTheirOrderAndOnlyOnce) {
  PageEventBacklog backlog;
  EXPECT_FALSE(backlog.arrived("runner-log", line("mi-claude", "✖ No encuentro")));
  EXPECT_FALSE(backlog.arrived("runner-log", line("eco", "▶ eco escucha")));
  EXPECT_FALSE(backlog.arrived("runner-log", line("mi-claude", "· otra")));
  EXPECT_EQ(backlog.kept_lines(), 3u);

  // The statuses come later and take nothing of the lines.
  EXPECT_EQ(backlog.subscribed("runner-status"), Events{});
  EXPECT_EQ(
      backlog.subscribed("runner-log"),
      (Events{log_event(line("mi-claude", "✖ No encuentro")),
              log_event(line("eco", "▶ eco escucha")), log_event(line("mi-claude", "· otra"))}));

  // Live from now on, and nothing handed again to a page that listens again.
  EXPECT_TRUE(backlog.arrived("runner-log", line("eco", "✔ respondió")));
  EXPECT_EQ(backlog.subscribed("runner-log"), Events{});
}

// The page's web process ended while the agents went on: the page loaded in
// its place gets every agent's kept lines and last state once, those said
// before the end and those said while no page listened, in their order; and
// after its subscriptions, each event once, live.
TEST(PageEventBacklog, APageThatReplacesAnEndedOneGetsTheLinesAndStatesAgainOnce) {
  PageEventBacklog backlog;
  backlog.subscribed("runner-log");
  backlog.subscribed("runner-status");
  EXPECT_TRUE(backlog.arrived("runner-log", line("eco", "▶ eco escucha")));
  EXPECT_TRUE(backlog.arrived("runner-status", status("eco", "idle", "")));
  EXPECT_TRUE(backlog.arrived("runner-log", line("mi-claude", "✖ No encuentro")));

  backlog.page_ended();
  EXPECT_FALSE(backlog.arrived("runner-log", line("eco", "💬 ana: hola")));
  EXPECT_FALSE(backlog.arrived("runner-status", status("eco", "thinking", "c-1")));
  EXPECT_TRUE(backlog.arrived("config-changed", "{}"));

  EXPECT_EQ(backlog.subscribed("runner-log"),
            (Events{log_event(line("eco", "▶ eco escucha")),
                    log_event(line("mi-claude", "✖ No encuentro")),
                    log_event(line("eco", "💬 ana: hola"))}));
  EXPECT_EQ(backlog.subscribed("runner-status"),
            Events{status_event(status("eco", "thinking", "c-1"))});
  EXPECT_TRUE(backlog.arrived("runner-log", line("eco", "✔ respondió")));
  EXPECT_TRUE(backlog.arrived("runner-status", status("eco", "idle", "")));
  EXPECT_EQ(backlog.subscribed("runner-log"), Events{});

  // A page that ends again before it listened loses nothing either.
  backlog.page_ended();
  backlog.page_ended();
  EXPECT_EQ(backlog.subscribed("runner-log").back(), log_event(line("eco", "✔ respondió")));
}

// Before the first page listens and while a page listens alike: what a page
// that ends could need again is bounded as the page's own log is.
TEST(PageEventBacklog, KeepsTheLastLinesOfEachAgentAsThePageDoes) {
  for (const bool listening : {false, true}) {
    SCOPED_TRACE(listening ? "while a page listens" : "before a page listens");
    PageEventBacklog backlog;
    if (listening) backlog.subscribed("runner-log");
    const std::size_t said = kPageLogEntriesPerAgent + 50;
    for (std::size_t i = 0; i < said; ++i) {
      backlog.arrived("runner-log", line("ocupado", "línea " + std::to_string(i)));
      if (i == 10) backlog.arrived("runner-log", line("callado", "solo esta"));
    }
    EXPECT_EQ(backlog.kept_lines(), kPageLogEntriesPerAgent + 1);

    if (listening) backlog.page_ended();
    const Events handed = backlog.subscribed("runner-log");
    ASSERT_EQ(handed.size(), kPageLogEntriesPerAgent + 1);
    // The quiet agent's line, said early, comes first: it is older than every
    // line of the busy agent still kept.
    EXPECT_EQ(handed.front(), log_event(line("callado", "solo esta")));
    EXPECT_EQ(handed[1], log_event(line("ocupado", "línea 50")));
    EXPECT_EQ(handed.back(), log_event(line("ocupado", "línea " + std::to_string(said - 1))));
  }
}

TEST(PageEventBacklog, EveryListenToStatusesTakesEachAgentsLastOne) {
  PageEventBacklog backlog;
  EXPECT_FALSE(backlog.arrived("runner-status", status("mi-claude", "error", "No encuentro")));
  EXPECT_FALSE(backlog.arrived("runner-status", status("mi-claude", "offline", "No encuentro")));
  EXPECT_FALSE(backlog.arrived("runner-status", status("eco", "idle", "")));
  const Events first{status_event(status("eco", "idle", "")),
                     status_event(status("mi-claude", "offline", "No encuentro"))};
  EXPECT_EQ(backlog.subscribed("runner-status"), first);

  EXPECT_TRUE(backlog.arrived("runner-status", status("eco", "thinking", "plan")));
  // A reloaded page listens again: it gets the present state.
  EXPECT_EQ(backlog.subscribed("runner-status"),
            (Events{status_event(status("eco", "thinking", "plan")),
                    status_event(status("mi-claude", "offline", "No encuentro"))}));
}

TEST(PageEventBacklog, OddEventsAndPayloadsAreHandedOnAsTheyCame) {
  PageEventBacklog backlog;
  EXPECT_TRUE(backlog.arrived("otro-evento", "{}"));
  EXPECT_FALSE(backlog.arrived("runner-log", "no es JSON"));
  EXPECT_FALSE(backlog.arrived("runner-log", R"({"alias":7,"line":"x"})"));
  EXPECT_EQ(backlog.subscribed("otro-evento"), Events{});
  EXPECT_EQ(backlog.subscribed("runner-log"),
            (Events{log_event("no es JSON"), log_event(R"({"alias":7,"line":"x"})")}));
}

}  // namespace
}  // namespace tw
