// The real pages in the real window: the embedded shell page, and the board
// page with its map in the shell's frame, in the desktop host's WebKitGTK
// window, with the program's core and command dispatcher against the fake
// orchestration service. Every check fails on any console error, page error,
// failed load or policy violation in any frame, and keeps a screenshot under
// the build folder for review.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "config/credentials.h"
#include "desktop/navigation_rules.h"
#include "page_window.h"
#include "support/linked_computer.h"

namespace tw::test {
namespace {

constexpr const char* kAgentAlias = "eco-de-prueba";
constexpr const char* kConversation = "plan-de-lanzamiento";

// The shell's frame and the board page inside it, seen from the top frame.
const std::string kFrame = "document.getElementById('con-cuenta').contentWindow";
const std::string kBoard = kFrame + ".document";

std::string describe(const std::vector<PageFault>& faults) {
  std::ostringstream out;
  for (const auto& fault : faults)
    out << "\n  " << fault.kind << ": " << fault.text << " (" << fault.page << ")";
  return out.str();
}

class RealPages : public ::testing::Test {
 protected:
  // One window for every check: a WebKit web process is slow to start.
  static void SetUpTestSuite() { window_ = new PageWindow(); }
  static void TearDownTestSuite() {
    delete window_;
    window_ = nullptr;
  }

  // Leaving the page first: whatever it reported during its life arrives
  // before the blank page's load is done.
  void TearDown() override {
    EXPECT_TRUE(window().load("about:blank"));
    EXPECT_TRUE(window().faults().faults().empty())
        << "the pages reported:" << describe(window().faults().faults());
    window().faults().clear();
  }

  static PageWindow& window() { return *window_; }

  static void unlink() {
    AppState& state = window().state();
    delete_secret(window().credentials(), kAccountUser);
    std::lock_guard lock(state.config_mutex);
    state.config.account.reset();
    state.config.agents.clear();
  }

  // The owner "ana" linked on this computer, with one agent of this computer
  // (its key stored, not started) that the service knows too.
  static void link_with_agent() {
    if (!window().service().agent(kAgentAlias)) {
      const std::string key = window().service().add_agent(kAgentAlias, "echo");
      ASSERT_TRUE(store_agent_key(window().credentials(), kAgentAlias, key).has_value());
    }
    link_computer(window().service(), window().state(), window().credentials());
    AppState& state = window().state();
    std::lock_guard lock(state.config_mutex);
    state.config.agents = {
        AgentConfig{.alias = kAgentAlias, .provider = "echo", .autostart = false}};
  }

  static void open_shell() {
    ASSERT_TRUE(window().load(kAppStartUri)) << "the shell page did not load";
  }

  // Opens the shell and chooses the conversation in the board's selector, as
  // the user does (the board otherwise opens the one it chose last).
  static void open_board_on(const std::string& conversation) {
    open_shell();
    const std::string select = kBoard + ".getElementById('conv')";
    ASSERT_TRUE(window().wait_for("Array.from(" + select +
                                  ".options).some(function (o) { return o.value === '" +
                                  conversation + "'; })"))
        << "the board did not list " << conversation;
    window().evaluate("(function (select) { if (select.value === '" + conversation +
                      "') return; select.value = '" + conversation +
                      "'; select.dispatchEvent(new Event('change')); })(" + select + ")");
  }

  static bool frame_watched(std::string_view page) {
    for (const auto& address : window().faults().watched()) {
      if (address.find(page) != std::string::npos) return true;
    }
    return false;
  }

  static void keep_screenshot(std::string_view name) {
    EXPECT_FALSE(window().screenshot(name).empty()) << "no screenshot of " << name;
  }

  static PageWindow* window_;
};

PageWindow* RealPages::window_ = nullptr;

TEST_F(RealPages, ShellWithoutAccountShowsTheLinkScreen) {
  unlink();
  open_shell();
  ASSERT_TRUE(window().wait_for(
      "!document.getElementById('sin-cuenta').hidden && "
      "document.getElementById('servidor-vinculo').textContent !== 'Servidor: '"));
  // The text comes from the core's configuration, through the real dispatcher.
  EXPECT_EQ(window().evaluate("document.getElementById('servidor-vinculo').textContent"),
            "Servidor: " + window().service().base_url());
  EXPECT_EQ(window().evaluate("document.getElementById('vincular').textContent"),
            "Vincular con mi cuenta");
  EXPECT_EQ(window().evaluate("document.getElementById('cuenta').hidden"), true);
  EXPECT_EQ(window().evaluate("document.getElementById('con-cuenta').hasAttribute('src')"), false);
  EXPECT_TRUE(frame_watched("/index.html"));
  keep_screenshot("shell-link-screen");
}

TEST_F(RealPages, ShellWithLinkedAccountShowsTheChipAndThisComputersAgents) {
  link_with_agent();
  open_shell();
  ASSERT_TRUE(window().wait_for("!document.getElementById('cuenta').hidden"));
  EXPECT_EQ(window().evaluate("document.getElementById('cuenta').textContent"), "Aana");
  EXPECT_EQ(window().evaluate("document.getElementById('cuenta').title"), "Ana · ana@example.test");
  EXPECT_EQ(window().evaluate("document.getElementById('sin-cuenta').hidden"), true);
  EXPECT_EQ(window().evaluate("document.getElementById('con-cuenta').getAttribute('src')"),
            "orquestador.html");
  EXPECT_TRUE(window().wait_for(kBoard + ".getElementById('tablero').hidden === false"))
      << "the board did not show in the frame";
  keep_screenshot("shell-account");

  window().evaluate("document.getElementById('tab-agentes').click()");
  ASSERT_TRUE(
      window().wait_for("!document.getElementById('vista-agentes').hidden && "
                        "document.querySelectorAll('#agentes button').length === 1"));
  EXPECT_EQ(window().evaluate("document.querySelector('#agentes button').dataset.alias"),
            kAgentAlias);
  EXPECT_EQ(window().evaluate("document.querySelector('#agentes button small').textContent"),
            "echo · todas");
  EXPECT_EQ(
      window().evaluate("document.getElementById('tab-agentes').getAttribute('aria-selected')"),
      "true");
  keep_screenshot("shell-agents");
}

TEST_F(RealPages, BoardInItsFrameShowsTheChosenConversation) {
  link_with_agent();
  if (!window().service().conversation(kConversation)) {
    window().service().add_conversation({.id = kConversation,
                                         .title = "Plan de lanzamiento",
                                         .members = {kAgentAlias},
                                         .max_turns = 8});
    window().service().add_message(kConversation, "ana", "¿Qué falta para el lanzamiento?");
    window().service().add_message(kConversation, kAgentAlias,
                                   "Faltan las **pruebas** de `carga`.");
  }
  open_board_on(kConversation);
  const std::string& board = kBoard;
  ASSERT_TRUE(
      window().wait_for(board + ".querySelectorAll('#hilo li.msg').length === 2 && " + board +
                        ".getElementById('hilo').textContent.indexOf('Faltan las pruebas') !== -1"))
      << "the board showed no messages";
  const json texts = window().evaluate(
      "Array.from(" + board +
      ".querySelectorAll('#hilo li.msg')).map(function (m) { return m.textContent; })");
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_NE(texts[0].get<std::string>().find("¿Qué falta para el lanzamiento?"), std::string::npos)
      << texts;
  EXPECT_NE(texts[1].get<std::string>().find("Faltan las pruebas de carga."), std::string::npos)
      << texts;
  EXPECT_EQ(window().evaluate(board +
                              ".querySelectorAll('#hilo li.msg strong, #hilo li.msg code').length"),
            2);
  EXPECT_EQ(window().evaluate(board + ".getElementById('conv').value"), kConversation);
  EXPECT_EQ(window().evaluate(board + ".getElementById('tablero').hidden"), false);

  // The composer's draft keys need a secure context in the frame itself.
  const std::string& frame = kFrame;
  EXPECT_EQ(window().evaluate(frame + ".isSecureContext"), true);
  EXPECT_EQ(window().evaluate(
                "/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/.test(" +
                frame + ".crypto.randomUUID())"),
            true);
  EXPECT_TRUE(frame_watched("/orquestador.html"))
      << "the fault watch did not run in the board's frame";
  keep_screenshot("board");
}

// The map of a busy conversation: its cards, the cables to and from each of
// them, the event list and the status line. The page's clock is the real one,
// so the service's model time is first brought to the real time: presence and
// the ages on the map are read against it.
TEST_F(RealPages, BoardMapDrawsTheChosenConversationWithItsCables) {
  link_with_agent();
  FakeService& service = window().service();
  const auto real_now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  if (real_now.count() > service.now())
    service.advance(std::chrono::seconds(real_now.count() - service.now()));
  constexpr const char* kMapConversation = "mapa-de-prueba";
  constexpr const char* kReviewer = "revisora";
  if (!service.conversation(kMapConversation)) {
    service.add_agent(kReviewer, "claude", "haiku");
    service.add_conversation({.id = kMapConversation,
                              .title = "Mapa de prueba",
                              .kind = "debate",
                              .members = {kAgentAlias, kReviewer},
                              .leader = kReviewer,
                              .max_turns = 8});
    service.add_message(kMapConversation, "ana", "Revisad el plan, por favor.");
    service.add_message(kMapConversation, kReviewer, "El plan se sostiene.", "proposal");
  }
  service.set_seen(kAgentAlias, 5);
  service.set_seen(kReviewer, 3);
  service.set_activity(kReviewer, "thinking", kMapConversation, 2, "leyendo el plan");
  service.add_event(kMapConversation, kReviewer, "agent.thinking", "", 2);

  open_board_on(kMapConversation);
  ASSERT_TRUE(window().wait_for(kBoard +
                                ".querySelectorAll('#tarjetas .tarjeta').length === 2 && " +
                                kBoard + ".querySelectorAll('#cables path').length === 4"))
      << "no cables: " << window().evaluate(kBoard + ".getElementById('mapa').textContent");
  EXPECT_EQ(
      window().evaluate(
          "Array.from(" + kBoard +
          ".querySelectorAll('#tarjetas .tarjeta')).map(function (c) { return c.dataset.alias; })"),
      json::array({kAgentAlias, kReviewer}));
  // The reviewer is thinking in this conversation: its incoming cable is live.
  EXPECT_EQ(window().evaluate(kBoard + ".querySelectorAll('#cables path.activo').length"), 1);
  EXPECT_EQ(window().evaluate(kBoard + ".getElementById('orq-titulo').textContent"),
            "Mapa de prueba");
  EXPECT_NE(window()
                .evaluate(kBoard + ".getElementById('linea-estado').textContent")
                .get<std::string>()
                .find("--conv mapa-de-prueba"),
            std::string::npos);
  EXPECT_GT(window().evaluate(kBoard + ".querySelectorAll('#registro li').length").get<int>(), 0);
  keep_screenshot("board-map");
  window().evaluate(kBoard + ".getElementById('ejecucion').scrollIntoView()");
  keep_screenshot("board-map-cards");
}

// What is measured while the board is not laid out: the composer's height
// before the board's start, and the thread's follow decision while the shell
// shows its other tab and messages keep coming.
TEST_F(RealPages, BoardMeasuresWhatItHidWhenItShowsAgain) {
  link_with_agent();
  FakeService& service = window().service();
  constexpr const char* kLong = "hilo-largo";
  if (!service.conversation(kLong)) {
    service.add_conversation({.id = kLong, .title = "Hilo largo", .members = {kAgentAlias}});
    for (int i = 1; i <= 60; ++i) service.add_message(kLong, kAgentAlias, "mensaje " + std::to_string(i));
  }
  open_board_on(kLong);
  const std::string thread = kBoard + ".getElementById('hilo')";
  const std::string at_end =
      "(function (t) { return t.scrollHeight - t.scrollTop - t.clientHeight < 2; })(" + thread + ")";
  ASSERT_TRUE(window().wait_for(kBoard + ".querySelectorAll('#hilo li.msg').length === 60 && " + at_end))
      << "the thread did not reach its end";
  const std::string area = kBoard + ".getElementById('texto')";
  EXPECT_TRUE(window().wait_for(area + ".getBoundingClientRect().height >= " + area + ".scrollHeight"))
      << "the composer cuts its placeholder";

  window().evaluate("document.getElementById('tab-agentes').click()");
  ASSERT_TRUE(window().wait_for("!document.getElementById('vista-agentes').hidden"));
  service.add_message(kLong, kAgentAlias, "uno\ndos\ntres\ncuatro\ncinco\nseis\nsiete\nocho");
  ASSERT_TRUE(window().wait_for(kBoard + ".querySelectorAll('#hilo li.msg').length === 61"))
      << "the hidden board did not read the new message";
  window().evaluate("document.getElementById('tab-chat').click()");
  EXPECT_TRUE(window().wait_for(at_end)) << "the thread no longer follows its end";
  keep_screenshot("board-after-a-look-at-the-agents");
}

// The watch itself: without it hearing the board's frame, the checks above
// would pass on a broken page.
TEST_F(RealPages, FaultWatchHearsTheBoardFrame) {
  link_with_agent();
  open_shell();
  const std::string& frame = kFrame;
  ASSERT_TRUE(window().wait_for(frame + ".document.readyState === 'complete' && " + frame +
                                ".location.pathname === '/orquestador.html'"));
  window().evaluate(
      "(function (w) {"
      "  var s = w.document.createElement('script');"
      "  s.textContent = 'window.ranInline = true';"
      "  w.document.body.appendChild(s);"
      "  w.console.error('a test error');"
      // A function of the frame's own realm, so its error is the frame's.
      "  w.setTimeout(w.JSON.parse, 0, '{ not json');"
      "})(" +
      frame + ")");
  auto heard = [](std::string_view kind) {
    for (const auto& fault : window().faults().faults()) {
      if (fault.kind == kind && fault.page.find("/orquestador.html") != std::string::npos)
        return true;
    }
    return false;
  };
  window().wait_until(
      [&] { return heard("policy") && heard("console-error") && heard("page-error"); });
  EXPECT_TRUE(heard("policy")) << describe(window().faults().faults());
  EXPECT_TRUE(heard("console-error")) << describe(window().faults().faults());
  EXPECT_TRUE(heard("page-error")) << describe(window().faults().faults());
  EXPECT_EQ(window().evaluate(frame + ".ranInline === true"), false);
  window().faults().clear();
}

}  // namespace
}  // namespace tw::test

// GTK and WebKit keep process-wide state to the end; like the program, the
// test leaves through _exit once the window and the core are gone.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}
