// What the agents that start with the program say before the window's page
// listens, in the real window: an agent whose command line is missing and an
// echo agent, both started by the core before the shell page has even
// loaded. The page must show each one's state and start-up lines all the same.
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "page_window.h"
#include "support/fake_agents.h"

namespace tw::test {
namespace {

constexpr const char* kMissing = "claude-al-abrir";
constexpr const char* kEcho = "eco-al-abrir";
// Not started with the program: its mode was edited by hand.
constexpr const char* kHandEdited = "a-mano";
const std::string kWhy = "No encuentro «claude» en esta PC. Instálalo o revisa el PATH.";

// The agent's lines in the log store, without their time stamps.
std::vector<std::string> stored_lines(PageWindow& window, const std::string& alias) {
  std::vector<std::string> lines;
  for (const std::string& stamped : window.logs().tail(alias, 200))
    lines.push_back(stamped.substr(stamped.find(' ') + 1));
  return lines;
}

// The lines the open agent's live log shows (each item's time, then its line).
const char* const kShownLines =
    "Array.from(document.querySelectorAll('#registro li')).map(function (li) {"
    " return li.lastChild.textContent; })";
// The times it shows them at.
const char* const kShownTimes =
    "Array.from(document.querySelectorAll('#registro li .hora')).map(function (t) {"
    " return t.textContent; })";

// The agent's store times ("HH:MM:SSZ", as the control endpoint gives them),
// as the page writes a local time of day.
json local_store_times(PageWindow& window, const std::string& alias) {
  json stamps = json::array();
  for (const std::string& stamped : window.logs().tail(alias, 200))
    stamps.push_back(stamped.substr(0, stamped.find(' ')));
  return window.evaluate(
      "(function (stamps) { var clock = new Intl.DateTimeFormat('es', { hour12: false,"
      " hour: '2-digit', minute: '2-digit', second: '2-digit' });"
      " return stamps.map(function (stamp) { var at = new Date(); at.setUTCHours("
      "+stamp.slice(0, 2), +stamp.slice(3, 5), +stamp.slice(6, 8), 0);"
      " return clock.format(at); }); })(" +
      json_dump(stamps) + ")");
}

class StartupEvents : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    agents_ = new FakeAgents();
    agents_->uninstall("claude");
    window_ = new PageWindow(
        {{AgentConfig{.alias = kMissing, .provider = "claude"},
          AgentConfig{.alias = kEcho, .provider = "echo"},
          AgentConfig{
              .alias = kHandEdited, .provider = "echo", .mode = "zzz", .autostart = false}}},
        {});
  }
  static void TearDownTestSuite() {
    delete window_;
    window_ = nullptr;
    delete agents_;
    agents_ = nullptr;
  }

  static PageWindow& window() { return *window_; }

  // Opens the shell page, its agents tab and the agent's page.
  static void open_agent(const std::string& alias) {
    ASSERT_TRUE(window().load(kAppStartUri)) << "the shell page did not load";
    // The tab works once the page's start-up has bound it: clicked until then.
    ASSERT_TRUE(
        window().wait_for("(document.getElementById('tab-agentes').click(), "
                          "!document.getElementById('vista-agentes').hidden) && "
                          "document.querySelectorAll('#agentes button').length === 3"));
    window().evaluate("document.querySelector('#agentes button[data-alias=\"" + alias +
                      "\"]').click()");
    ASSERT_TRUE(
        window().wait_for("document.getElementById('titulo').textContent === '" + alias + "'"));
  }

  static FakeAgents* agents_;
  static PageWindow* window_;
};

FakeAgents* StartupEvents::agents_ = nullptr;
PageWindow* StartupEvents::window_ = nullptr;

TEST_F(StartupEvents, ThePageShowsWhatTheAgentsSaidBeforeItListened) {
  // Both have spoken, and the window has passed it all on, before the page
  // loads: the echo agent has joined the service and said so.
  ASSERT_TRUE(window().wait_until([] {
    return !stored_lines(window(), kEcho).empty() && !stored_lines(window(), kMissing).empty();
  }));
  const std::vector<std::string> echo_lines = stored_lines(window(), kEcho);
  ASSERT_EQ(stored_lines(window(), kMissing), std::vector<std::string>{"✖ " + kWhy});
  ASSERT_TRUE(echo_lines.front().starts_with("▶ ")) << echo_lines.front();
  // The page comes a while after: its lines show the times they were said.
  window().wait_until([] { return false; }, std::chrono::seconds(2));

  open_agent(kMissing);
  EXPECT_TRUE(window().wait_for("document.getElementById('estado-texto').textContent === " +
                                json_dump(json("Detenido · " + kWhy))))
      << window().evaluate("document.getElementById('estado-texto').textContent");
  EXPECT_EQ(window().evaluate(kShownLines), json(std::vector<std::string>{"✖ " + kWhy}));
  EXPECT_EQ(window().evaluate(kShownTimes), local_store_times(window(), kMissing));
  EXPECT_EQ(window().evaluate("document.querySelector('#registro li').className"), "error");
  EXPECT_FALSE(window().screenshot("startup-agent-that-could-not-start").empty());

  window().evaluate("document.querySelector('#agentes button[data-alias=\"" + std::string(kEcho) +
                    "\"]').click()");
  ASSERT_TRUE(window().wait_for("document.getElementById('titulo').textContent === '" +
                                std::string(kEcho) + "'"));
  const json shown = window().evaluate(kShownLines);
  ASSERT_TRUE(shown.is_array());
  ASSERT_GE(shown.size(), echo_lines.size()) << shown;
  EXPECT_EQ(json(std::vector<json>(shown.begin(), shown.begin() + echo_lines.size())),
            json(echo_lines));
  const json shown_times = window().evaluate(kShownTimes);
  const json store_times = local_store_times(window(), kEcho);
  ASSERT_GE(store_times.size(), echo_lines.size());
  EXPECT_EQ(json(std::vector<json>(shown_times.begin(), shown_times.begin() + echo_lines.size())),
            json(std::vector<json>(store_times.begin(), store_times.begin() + echo_lines.size())));
  EXPECT_TRUE(window().faults().faults().empty());
}

// A reloaded page has lost what it kept: it gets every agent's present state
// again, while the lines said before it first listened were handed over once.
TEST_F(StartupEvents, AReloadedPageGetsEachAgentsStateAgain) {
  const std::string note = "document.getElementById('estado-texto').textContent";
  const std::string stopped = note + " === " + json_dump(json("Detenido · " + kWhy));
  for (const char* load : {"first", "reloaded"}) {
    SCOPED_TRACE(load);
    open_agent(kMissing);
    EXPECT_TRUE(window().wait_for(stopped)) << window().evaluate(note);
  }
  EXPECT_EQ(window().evaluate("document.querySelectorAll('#registro li').length"), 0);
  EXPECT_TRUE(window().faults().faults().empty());
}

// At the window's first size an agent's page is taller than the window: the
// error under its form shows in view all the same, beside the Iniciar that
// a click of the pointer failed, which it describes, and is an alert that a
// screen reader says as it appears.
TEST_F(StartupEvents, AnErrorUnderALongFormShowsInTheWindow) {
  ASSERT_TRUE(window().resize(1180, 780));
  open_agent(kHandEdited);
  const json centre = window().evaluate(
      "(function (r) { return [r.left + r.width / 2, r.top + r.height / 2]; })"
      "(document.getElementById('iniciar').getBoundingClientRect())");
  ASSERT_TRUE(centre.is_array()) << centre;
  const double x = centre[0].get<double>();
  const double y = centre[1].get<double>();
  window().mouse(PageWindow::Mouse::press, x, y);
  window().mouse(PageWindow::Mouse::release, x, y);
  ASSERT_TRUE(
      window().wait_for("document.getElementById('error').textContent === 'Modo inválido.'"));
  const json shown = window().evaluate(
      "(function () {"
      " function inView(id) { var node = document.getElementById(id);"
      "  var r = node.getBoundingClientRect();"
      "  var top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);"
      "  return r.top >= 0 && r.bottom <= innerHeight && !!top && node.contains(top); }"
      " return [innerWidth, innerHeight, inView('error'), inView('iniciar'),"
      "  document.getElementById('iniciar').getAttribute('aria-describedby'),"
      "  document.getElementById('error').getAttribute('role'),"
      "  document.getElementById('detalle').scrollHeight > innerHeight]; })()");
  EXPECT_EQ(shown, json::array({1180, 780, true, true, "error", "alert", true}));
  EXPECT_FALSE(window().screenshot("agent-error-under-a-long-form").empty());
  EXPECT_TRUE(window().faults().faults().empty());
}

}  // namespace
}  // namespace tw::test
