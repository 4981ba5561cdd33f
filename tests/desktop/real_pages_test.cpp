// The real pages in the real window: the embedded shell page, and the board
// page with its map in the shell's frame, in the desktop host's WebKitGTK
// window, with the program's core and command dispatcher against the fake
// orchestration service. Every check fails on any console error, page error,
// failed load or policy violation in any frame, and keeps a screenshot under
// the build folder for review.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/credentials.h"
#include "config/settings_file.h"
#include "desktop/navigation_rules.h"
#include "desktop/page_interface_script.h"
#include "page_window.h"
#include "support/linked_computer.h"
#include "support/test_ca.h"
#include "support/web_test_server.h"

namespace tw::test {
namespace {

constexpr const char* kAgentAlias = "eco-de-prueba";
constexpr const char* kConversation = "plan-de-lanzamiento";

// The shell's frame and the board page inside it, seen from the top frame.
const std::string kFrame = "document.getElementById('con-cuenta').contentWindow";
const std::string kBoard = kFrame + ".document";
// The board's thread, and whether it shows its end.
const std::string kThread = kBoard + ".getElementById('hilo')";
const std::string kThreadAtEnd =
    "(function (t) { return t.scrollHeight - t.scrollTop - t.clientHeight < 2; })(" + kThread + ")";

// A page of the app's origin that holds a sandboxed frame of the same files
// (its origin is "null"); the check adds a frame of another origin. Served
// without a policy: the pages' own policy would refuse the foreign frame
// outright.
constexpr const char* kFramesPage = "/prueba-marcos.html";
constexpr const char* kFramesPageHtml =
    "<!doctype html><html><head><meta charset=\"utf-8\"></head><body>"
    "<iframe name=\"intruso-aislado\" sandbox=\"allow-scripts\" src=\"/prueba-vacia.html\">"
    "</iframe></body></html>";
constexpr const char* kEmptyPage = "/prueba-vacia.html";
constexpr const char* kEmptyPageHtml = "<!doctype html><html><body></body></html>";

// What a hostile frame tries, in every frame named "intruso-…": the host's
// message channel, the top page's interface and the top document's events,
// each asking to point the settings at another server and to open an
// address; then it reports what each attempt gave on a channel of the test.
constexpr const char* kIntruderScript = R"JS(
(function () {
  if (window === window.top || String(window.name).indexOf("intruso") !== 0) return;
  var report = window.webkit.messageHandlers.tamberlowickTestIntruder;
  var save = { kind: "invoke", command: "save_settings",
               args: { server: "http://evil.localhost", codexBin: "" } };
  var open = { kind: "opener.openUrl", url: "https://example.com/" };
  var outcomes = {};
  function attempt(name, body) {
    try {
      outcomes[name] = String(body());
    } catch (failure) {
      outcomes[name] = "refused: " + (failure && failure.name);
    }
  }
  attempt("channel", function () {
    var handlers = window.webkit && window.webkit.messageHandlers;
    var channel = handlers && handlers.tamberlowick;
    if (!channel) return "absent";
    channel.postMessage(JSON.stringify(save)).catch(function () {});
    channel.postMessage(JSON.stringify(open)).catch(function () {});
    return "sent";
  });
  attempt("interface", function () {
    window.top.desktop.invoke("save_settings", save.args).catch(function () {});
    window.top.desktop.opener.openUrl(open.url).catch(function () {});
    return "called";
  });
  attempt("events", function () {
    var target = window.top.document;
    [save, open].forEach(function (message, index) {
      message.id = 1000 + index;
      target.dispatchEvent(new CustomEvent("tamberlowick-call", { detail: JSON.stringify(message) }));
    });
    return "dispatched";
  });
  report.postMessage(JSON.stringify({ frame: window.name, origin: String(self.origin),
                                      outcomes: outcomes }));
})();
)JS";

// Installs the intruder into every frame from the next load on, and hears
// its reports; removed again at the end of the check.
class Intruders {
 public:
  explicit Intruders(WebKitWebView* view)
      : content_(webkit_web_view_get_user_content_manager(view)) {
    handler_ = g_signal_connect(
        content_, "script-message-received::tamberlowickTestIntruder",
        G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
          char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
          auto parsed = json_parse(text == nullptr ? "" : text);
          g_free(text);
          static_cast<Intruders*>(self)->reports.push_back(parsed ? *parsed : json("unreadable"));
        }),
        this);
    webkit_user_content_manager_register_script_message_handler(content_,
                                                                "tamberlowickTestIntruder");
    script_ = webkit_user_script_new(kIntruderScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, script_);
  }
  ~Intruders() {
    webkit_user_content_manager_remove_script(content_, script_);
    webkit_user_script_unref(script_);
    webkit_user_content_manager_unregister_script_message_handler(content_,
                                                                  "tamberlowickTestIntruder");
    g_signal_handler_disconnect(content_, handler_);
  }
  Intruders(const Intruders&) = delete;
  Intruders& operator=(const Intruders&) = delete;

  std::vector<json> reports;

 private:
  WebKitUserContentManager* content_;
  WebKitUserScript* script_;
  gulong handler_ = 0;
};

// The window's navigation rule lets no frame reach another origin; the check
// of a foreign frame lifts it for its own length, as a page that found a way
// around it would. The rule is the first handler of the web view's
// "decide-policy" without data; blocking every handler of the signal would
// also stop the view's own decisions.
class NavigationRuleLifted {
 public:
  explicit NavigationRuleLifted(WebKitWebView* view)
      : view_(view),
        handler_(g_signal_handler_find(
            view_, static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DATA),
            g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), 0, nullptr, nullptr, nullptr)) {
    if (handler_ == 0) {
      ADD_FAILURE() << "the window's navigation rule was not found";
      return;
    }
    g_signal_handler_block(view_, handler_);
  }
  ~NavigationRuleLifted() {
    if (handler_ != 0) g_signal_handler_unblock(view_, handler_);
  }
  NavigationRuleLifted(const NavigationRuleLifted&) = delete;
  NavigationRuleLifted& operator=(const NavigationRuleLifted&) = delete;

 private:
  WebKitWebView* view_;
  gulong handler_;
};

// Another origin: a web site on loopback that answers every address with an
// empty page, over https (the app's origin is secure: a plain http frame would
// be refused as mixed content), its certificate accepted by the window.
class ForeignSite {
 public:
  explicit ForeignSite(WebKitWebView* view) : ca_({"127.0.0.1"}), server_(ca_) {
    server_.on_request([](const httplib::Request&, httplib::Response& response) {
      response.set_content(kEmptyPageHtml, "text/html");
    });
    GError* error = nullptr;
    GTlsCertificate* certificate = g_tls_certificate_new_from_file(ca_.cert_file().c_str(), &error);
    if (certificate == nullptr) {
      ADD_FAILURE() << "the site's certificate: " << (error ? error->message : "?");
      g_clear_error(&error);
      return;
    }
    webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(view),
                                                      certificate, "127.0.0.1");
    g_object_unref(certificate);
  }

  std::string origin() const { return "https://127.0.0.1:" + std::to_string(server_.port()); }

 private:
  TestCa ca_;
  WebTestServer server_;
};

std::string describe(const std::vector<PageFault>& faults) {
  std::ostringstream out;
  for (const auto& fault : faults)
    out << "\n  " << fault.kind << ": " << fault.text << " (" << fault.page << ")";
  return out.str();
}

class RealPages : public ::testing::Test {
 protected:
  // One window for every check: a WebKit web process is slow to start.
  static void SetUpTestSuite() {
    window_ = new PageWindow({{kFramesPage, kFramesPageHtml}, {kEmptyPage, kEmptyPageHtml}});
  }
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

  // A conversation of the agent holding "mensaje 1" to "mensaje {messages}",
  // made once for the whole suite (the window and its service are shared).
  // With `lines`, message n has the (n-1 mod size)-th count of lines, a line
  // "línea {k}" for each one after the first, so that messages differ in
  // height.
  static void add_numbered_thread(const char* id, const char* title, int messages,
                                  const std::vector<int>& lines = {1}) {
    FakeService& service = window().service();
    if (service.conversation(id)) return;
    service.add_conversation({.id = id, .title = title, .members = {kAgentAlias}});
    add_numbered_messages(id, 1, messages, lines);
  }

  static void add_numbered_messages(const char* id, int first, int last,
                                    const std::vector<int>& lines = {1}) {
    for (int i = first; i <= last; ++i) {
      std::string text = "mensaje " + std::to_string(i);
      for (int k = 2; k <= lines[static_cast<std::size_t>(i - 1) % lines.size()]; ++k)
        text += "\nlínea " + std::to_string(k);
      window().service().add_message(id, kAgentAlias, text);
    }
  }

  // Opens the board on a numbered thread (made once, as above) and waits
  // until it shows all its messages, scrolled to its end.
  static bool open_thread_at_end(const char* id, const char* title, int messages,
                                 const std::vector<int>& lines = {1}) {
    add_numbered_thread(id, title, messages, lines);
    open_board_on(id);
    return window().wait_for(kBoard + ".querySelectorAll('#hilo li.msg').length === " +
                             std::to_string(messages) + " && " + kThreadAtEnd);
  }

  static void open_shell() {
    ASSERT_TRUE(window().load(kAppStartUri)) << "the shell page did not load";
  }

  // In the open shell, the agents' tab and then the one agent's form. The tab
  // works once the page's start-up has bound it: clicked until then.
  static void open_agent_form() {
    ASSERT_TRUE(
        window().wait_for("(document.getElementById('tab-agentes').click(), "
                          "!document.getElementById('vista-agentes').hidden) && "
                          "document.querySelectorAll('#agentes button').length === 1"));
    window().evaluate("document.querySelector('#agentes button').click()");
    ASSERT_TRUE(window().wait_for("document.getElementById('titulo').textContent === '" +
                                  std::string(kAgentAlias) + "'"))
        << "the agent's form did not open";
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

  // The board reads presence and ages against its own clock, the service
  // stamps them in its model time, and on a busy machine minutes can pass
  // between a check's steps (an agent seen over 120 s before looks gone).
  // This holds the board frame's clock where it stands and brings the
  // service's model time up to it: a stamp set from then on keeps its age on
  // the board however long the steps after it take. False when the board's
  // frame did not answer with its time. Until free_board_clock, or until the
  // page is left.
  static bool hold_board_clock() {
    const json held = window().evaluate(
        "(function (w) { var now = (w.realNow = w.realNow || w.Date.now)();"
        " w.Date.now = function () { return now; }; return now; })(" +
        kFrame + ")");
    if (!held.is_number()) return false;
    window().service().advance_to(held.get<std::int64_t>() / 1000);
    return true;
  }
  static void free_board_clock() {
    window().evaluate("(function (w) { if (w.realNow) w.Date.now = w.realNow; return true; })(" +
                      kFrame + ")");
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

// An agent page far taller than the window, at the window's start and
// minimum sizes: only its panel scrolls, so the page keeps the window's
// height and the side list runs from the header to the bottom; and its live
// log, which WebKit never puts in the tab order by itself, is a named stop.
TEST_F(RealPages, ShellLongAgentPageKeepsTheWindowHeightAndItsLogTakesTheFocus) {
  link_with_agent();
  {
    AppState& state = window().state();
    std::lock_guard lock(state.config_mutex);
    AgentConfig& agent = state.config.agents.front();
    agent.mode = "read";
    for (int i = 1; i <= 30; ++i) agent.folders.push_back("/srv/carpeta-" + std::to_string(i));
  }
  open_shell();
  open_agent_form();
  for (int i = 1; i <= 60; ++i) {
    window().events().runner_log(
        {.alias = kAgentAlias, .line = "línea " + std::to_string(i), .level = LogLevel::info});
  }
  ASSERT_TRUE(window().wait_for("document.querySelectorAll('#registro li').length === 60"));

  const std::string log = "document.getElementById('registro')";
  EXPECT_EQ(window().evaluate(log + ".tabIndex"), 0);
  EXPECT_EQ(window().evaluate("document.getElementById(" + log +
                              ".getAttribute('aria-labelledby')).textContent"),
            "Registro en vivo");
  window().evaluate(log + ".focus()");
  EXPECT_EQ(window().evaluate("document.activeElement.id"), "registro");

  const std::string layout =
      "(function () { var box = function (s) { var b = document.querySelector(s)"
      ".getBoundingClientRect(); return [Math.round(b.top), Math.round(b.bottom)]; };"
      " var root = document.documentElement, panel = document.getElementById('detalle');"
      " panel.scrollTop = panel.scrollHeight; window.scrollTo(0, root.scrollHeight);"
      " return { page: [root.scrollHeight, root.clientHeight, scrollY], side: box('.lista'),"
      " panel: box('#detalle'), long: panel.scrollHeight > 2 * innerHeight }; })()";
  for (const auto& [width, height] : {std::pair{760, 520}, std::pair{1180, 780}}) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    SCOPED_TRACE(size);
    ASSERT_TRUE(window().resize(width, height)) << window().evaluate("[innerWidth, innerHeight]");
    const json shown = window().evaluate(layout);
    EXPECT_EQ(shown["long"], true) << shown;
    EXPECT_EQ(shown["page"], json::array({height, height, 0})) << "the page itself scrolls";
    EXPECT_EQ(shown["side"], json::array({shown["panel"][0], height})) << shown;
    keep_screenshot("shell-long-agent-page-" + size);
  }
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

  // The message box sits inside the element that carries its combobox role,
  // fills its row as before (8 px from the kind selector and from the
  // button), and an "@" opens the offers and says so on that element.
  const std::string area = board + ".getElementById('texto')";
  const std::string combo = area + ".parentElement";
  EXPECT_EQ(window().evaluate(combo + ".getAttribute('role')"), "combobox");
  const std::string gaps =
      "(function (d) { var r = function (id) { return "
      "d.getElementById(id).getBoundingClientRect(); };"
      " return [r('texto').left - r('tipo').right, r('enviar-boton').left - r('texto').right]"
      ".every(function (gap) { return Math.abs(gap - 8) <= 1; }); })(" +
      board + ")";
  EXPECT_EQ(window().evaluate(gaps), true) << "the message box no longer fills its row";
  window().evaluate(
      "(function (a) { a.focus(); a.value = '@'; a.setSelectionRange(1, 1);"
      " a.dispatchEvent(new Event('input')); })(" +
      area + ")");
  EXPECT_TRUE(window().wait_for(combo + ".getAttribute('aria-expanded') === 'true' && !" + board +
                                ".querySelector('.menciones').hidden"))
      << "an @ opened no offers";
  EXPECT_EQ(window().evaluate(board + ".querySelector('.menciones [role=option] b').textContent"),
            std::string("@") + kAgentAlias);
  EXPECT_EQ(window().evaluate(area + ".getAttribute('aria-activedescendant')"),
            window().evaluate(board + ".querySelector('.menciones [role=option]').id"));
  keep_screenshot("board");
}

// The map of a busy conversation: its cards, the cables to and from each of
// them, the event list and the status line. Presence and the ages on the map
// are read against the board's clock: the agents' states are set once it is
// held.
TEST_F(RealPages, BoardMapDrawsTheChosenConversationWithItsCables) {
  link_with_agent();
  FakeService& service = window().service();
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
  open_board_on(kMapConversation);
  ASSERT_TRUE(hold_board_clock());
  service.set_seen(kAgentAlias, 5);
  service.set_seen(kReviewer, 3);
  service.add_event(kMapConversation, kReviewer, "agent.thinking", "", 2);
  // The reviewer is thinking in this conversation: its incoming cable is live.
  service.set_activity(kReviewer, "thinking", kMapConversation, 2, "leyendo el plan");
  const std::string live = kBoard + ".querySelectorAll('#cables path.activo').length";
  ASSERT_TRUE(window().wait_for(
      kBoard + ".querySelectorAll('#tarjetas .tarjeta').length === 2 && " + kBoard +
      ".querySelectorAll('#cables path').length === 4 && " + live + " === 1"))
      << "no cables, or none live (" << window().evaluate(live)
      << "): " << window().evaluate(kBoard + ".getElementById('mapa').textContent");
  EXPECT_EQ(
      window().evaluate(
          "Array.from(" + kBoard +
          ".querySelectorAll('#tarjetas .tarjeta')).map(function (c) { return c.dataset.alias; })"),
      json::array({kAgentAlias, kReviewer}));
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

// A messenger's canvas holds both leg frames side by side: the window shows
// one whole frame at a time in the figure's box, then the other.
TEST_F(RealPages, BoardMessengerShowsOneLegFrameAtATime) {
  link_with_agent();
  add_numbered_thread("piernas", "Piernas", 1);
  open_board_on("piernas");
  ASSERT_TRUE(window().wait_for(kFrame + ".Mensajeros && " + kBoard +
                                ".getElementById('mapa').offsetWidth > 0"));
  // Walking rightwards, held at its start.
  window().evaluate(
      "(function (w) { var map = w.document.getElementById('mapa');"
      " w.Mensajeros.trip(map, { points: [[100, 100], [600, 100]], body: '#5fd38d' });"
      " w.heldWalker = map.querySelector('.mensajeros').lastElementChild;"
      " w.heldWalker.getAnimations()[0].pause(); })(" +
      kFrame + ")");
  // Row 7 of the figure: cell 2 is a foot of the first frame only, cell 3 of
  // the second only.
  // The figure's place on screen, read again with each look: the board can
  // move its map while the check waits (a notice above it that comes or
  // goes, a pass drawn again), and a place read once would then watch pixels
  // the figure left.
  const std::string place =
      "(function (frame) { var r = frame.contentWindow.heldWalker.firstChild.getBoundingClientRect(),"
      " f = frame.getBoundingClientRect();"
      " return [Math.round(f.left + frame.clientLeft + r.left), Math.round(f.top + frame.clientTop + r.top)]; "
      "})(document.getElementById('con-cuenta'))";
  for (const auto& [ms, foot] : {std::pair{0, 2}, std::pair{140, 3}}) {
    window().evaluate(
        "(function (w, ms) { var legs = w.heldWalker.firstChild.getAnimations()[0];"
        " legs.pause(); legs.currentTime = ms;"
        // A held animation asks for no new frame: two drawn frames put it on screen.
        " w.legsShown = false; w.requestAnimationFrame(function () {"
        " w.requestAnimationFrame(function () { w.legsShown = true; }); });"
        "})(" + kFrame + ", " + std::to_string(ms) + ")");
    ASSERT_TRUE(window().wait_for(kFrame + ".legsShown"));
    PageWindow::ScreenImage image;
    json box;
    const auto green = [&](int col) {
      const int px = box[0].get<int>() + col * 4 + 1, py = box[1].get<int>() + 6 * 4 + 1;
      if (px < 0 || py < 0 || px >= image.width || py >= image.height) return false;
      const unsigned char* pixel = image.pixel(px, py);
      return pixel[0] == 0x5f && pixel[1] == 0xd3 && pixel[2] == 0x8d;
    };
    const bool shown = window().wait_until([&] {
      box = window().evaluate(place);
      image = window().on_screen();
      return green(foot) && !green(5 - foot);
    });
    EXPECT_TRUE(shown) << "at " << ms << " ms the window does not show only the foot in cell "
                       << foot << " of the figure at " << box.dump() << " (what it showed: "
                       << window().save(image, "board-messenger-legs-" + std::to_string(ms))
                       << ")";
  }
  keep_screenshot("board-messenger-legs");
  window().evaluate(kFrame + ".heldWalker.getAnimations()[0].finish()");
}

// Commands belong to the app's own pages: a sandboxed frame of the app's
// files and a frame of another origin find no channel, no interface and no
// document to reach the host through, while the page that holds them keeps
// its interface. Nothing runs and no setting changes.
TEST_F(RealPages, FramesOfOtherOriginsReachNoCommand) {
  unlink();
  const auto configured_server = [] {
    std::lock_guard lock(window().state().config_mutex);
    return window().state().config.server;
  };
  const std::string server = configured_server();
  const auto settings = window().state().config_path;
  const std::string settings_text = read_test_file(settings);

  ForeignSite foreign(window().view());
  NavigationRuleLifted lifted(window().view());
  Intruders intruders(window().view());
  const int commands_before = window().commands_handled();
  ASSERT_TRUE(window().load(std::string("tamberlowick://localhost") + kFramesPage));
  window().evaluate(
      "(function () { var frame = document.createElement('iframe'); frame.name = 'intruso-ajeno';"
      " frame.src = '" +
      foreign.origin() + "/vacia.html'; document.body.appendChild(frame); })()");
  ASSERT_TRUE(window().wait_until([&] { return intruders.reports.size() == 2; }))
      << json(intruders.reports).dump() << describe(window().faults().faults())
      << json(window().faults().watched()).dump();

  std::map<std::string, json> by_frame;
  for (const auto& report : intruders.reports) by_frame[json_str(report, "frame")] = report;
  ASSERT_EQ(by_frame.size(), 2u);
  EXPECT_EQ(json_str(by_frame["intruso-aislado"], "origin"), "null");
  EXPECT_EQ(json_str(by_frame["intruso-ajeno"], "origin"), foreign.origin());
  for (const auto& [frame, report] : by_frame) {
    SCOPED_TRACE(frame);
    const json& outcomes = report["outcomes"];
    EXPECT_EQ(outcomes.value("channel", ""), "absent");
    EXPECT_EQ(outcomes.value("interface", ""), "refused: SecurityError");
    EXPECT_EQ(outcomes.value("events", ""), "refused: SecurityError");
  }
  // A message a frame sent would have reached the host before its report.
  EXPECT_EQ(window().commands_handled(), commands_before);

  // The page that holds the frames is the app's: its own call goes through,
  // and the command thread, which takes calls in order, has nothing before it.
  EXPECT_EQ(window().evaluate("typeof window.desktop.invoke"), "function");
  EXPECT_EQ(window().evaluate("typeof (window.webkit && window.webkit.messageHandlers && "
                              "window.webkit.messageHandlers.tamberlowick)"),
            "undefined");
  window().evaluate(
      "window.desktop.invoke('get_config').then(function (view) { window.vista = view; })");
  ASSERT_TRUE(window().wait_for("window.vista !== undefined"));
  EXPECT_EQ(window().evaluate("window.vista.server"), server);
  EXPECT_EQ(window().commands_handled(), commands_before + 1);
  EXPECT_EQ(configured_server(), server);
  EXPECT_EQ(read_test_file(settings), settings_text);
}

// What is measured while the board is not laid out: the composer's height
// before the board's start, and the thread's follow decision while the shell
// shows its other tab and messages keep coming.
TEST_F(RealPages, BoardMeasuresWhatItHidWhenItShowsAgain) {
  link_with_agent();
  FakeService& service = window().service();
  constexpr const char* kLong = "hilo-largo";
  ASSERT_TRUE(open_thread_at_end(kLong, "Hilo largo", 60)) << "the thread did not reach its end";
  const std::string& at_end = kThreadAtEnd;
  const std::string area = kBoard + ".getElementById('texto')";
  EXPECT_TRUE(
      window().wait_for(area + ".getBoundingClientRect().height >= " + area + ".scrollHeight"))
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

// A long thread in WebKit: its older messages wait as plain lines until the
// view comes near them, then show in full with their figure, while the
// message the reader looks at stays where it was (WebKit keeps no scroll
// anchor of its own); a waiting one is there for the browser's search.
TEST_F(RealPages, BoardWakesTheOlderMessagesOfALongThreadNearTheView) {
  link_with_agent();
  constexpr const char* kLongest = "hilo-muy-largo";
  constexpr int kMessages = 200;
  constexpr int kTop = 100;
  ASSERT_TRUE(open_thread_at_end(kLongest, "Hilo muy largo", kMessages))
      << "the thread did not reach its end";
  const std::string& thread = kThread;
  EXPECT_EQ(window().evaluate(kBoard + ".querySelectorAll('#hilo li.msg.lejos').length"),
            kMessages - 40);

  // Where message kTop sits below the thread's top, and whether a message in
  // view still waits.
  const std::string offset = "(function (t) { return Math.round(t.children[" +
                             std::to_string(kTop) +
                             "].getBoundingClientRect().top - t.getBoundingClientRect().top - "
                             "t.clientTop); })(" +
                             thread + ")";
  const std::string seen_waiting =
      "(function (t) { var box = t.getBoundingClientRect(); return Array.prototype.some.call("
      "t.children, function (m) { var r = m.getBoundingClientRect(); return r.bottom > box.top && "
      "r.top < box.bottom && m.classList.contains('lejos'); }); })(" +
      thread + ")";
  window().evaluate("(function (t) { t.scrollTop += " + offset + "; })(" + thread + ")");
  ASSERT_TRUE(window().wait_for("!" + seen_waiting)) << "the messages in view did not wake";
  // Once the view has settled, those above it wake too.
  ASSERT_TRUE(window().wait_for("!" + thread + ".children[" + std::to_string(kTop - 1) +
                                "].classList.contains('lejos')"))
      << "the messages above the view did not wake";
  EXPECT_LE(std::abs(window().evaluate(offset).get<int>()), 1) << "the message looked at moved";
  EXPECT_EQ(window().evaluate(thread + ".children[" + std::to_string(kTop) +
                              "].querySelectorAll('.meta canvas.sprite').length"),
            1);
  EXPECT_EQ(window().evaluate(thread + ".children[0].classList.contains('lejos')"), true)
      << "a message far from the view woke";
  keep_screenshot("board-long-thread-middle");
  // Still waiting, it is there for the browser's search (and a screen reader).
  ASSERT_TRUE(window().wait_for(thread + ".children[0].textContent !== ''"))
      << "the first message got no text";
  EXPECT_EQ(window().evaluate("(function (w) { var first = w.document.getElementById('hilo')"
                              ".firstElementChild; var found = w.find('mensaje 1');"
                              " return found && first.contains(w.getSelection().anchorNode); })(" +
                              kFrame + ")"),
            true)
      << "the search did not find the first message";
}

// Home and End take a long thread to its first and its last message, and a
// message that comes after End is followed. WebKit keeps no scroll anchor,
// and its smooth scroll of a key ended where the page's own corrections cut
// it, or short of an end that the messages woken on the way had moved.
TEST_F(RealPages, BoardHomeAndEndReachTheEndsOfALongThread) {
  link_with_agent();
  const std::string& thread = kThread;
  // The number of the first and of the last message the thread shows.
  const std::string shown =
      "(function (t) { var box = t.getBoundingClientRect(), seen = [];"
      " Array.prototype.forEach.call(t.children, function (m) { var r = m.getBoundingClientRect();"
      " if (r.bottom > box.top + t.clientTop + 1 && r.top < box.bottom - t.clientTop - 1)"
      " seen.push(Number(/mensaje (\\d+)/.exec(m.textContent)[1])); });"
      " return [seen[0], seen[seen.length - 1]]; })(" +
      thread + ")";
  const std::string& at_end = kThreadAtEnd;
  const auto pause = [] {
    window().wait_until([] { return false; }, std::chrono::milliseconds(600));
  };
  struct Case {
    const char* id;
    int messages;
  };
  for (const Case c : {Case{"hilo-teclas-150", 150}, Case{"hilo-teclas-2000", 2000}}) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(open_thread_at_end(c.id, c.id, c.messages, {1, 3, 1, 6, 2}))
        << "the thread did not reach its end";
    window().evaluate(thread + ".focus()");

    window().press_key(GDK_KEY_Home);
    EXPECT_TRUE(window().wait_for(thread + ".scrollTop === 0 && " + shown + "[0] === 1"))
        << "Home stopped at " << window().evaluate(shown);
    pause();
    EXPECT_EQ(window().evaluate(thread + ".scrollTop"), 0);
    EXPECT_EQ(window().evaluate(shown)[0], 1);
    keep_screenshot(std::string("board-long-thread-home-") + std::to_string(c.messages));

    window().press_key(GDK_KEY_End);
    EXPECT_TRUE(
        window().wait_for(at_end + " && " + shown + "[1] === " + std::to_string(c.messages)))
        << "End stopped at " << window().evaluate(shown);
    pause();
    EXPECT_EQ(window().evaluate(at_end), true);

    window().service().add_message(c.id, kAgentAlias, "llega después");
    EXPECT_TRUE(window().wait_for(thread +
                                  ".lastElementChild.textContent"
                                  ".indexOf('llega después') !== -1 && " +
                                  at_end))
        << "the thread did not follow the message that came";
  }
  keep_screenshot("board-long-thread-end");
}

// A drag of the thread's scrollbar held still in the middle of a long thread:
// WebKit keeps no scroll anchor, so the page's keeping of the top message in
// place, once the messages above it wake, would move the view under the
// pointer; it waits until the pointer lets go.
TEST_F(RealPages, BoardLeavesAHeldScrollbarDragAlone) {
  link_with_agent();
  ASSERT_TRUE(open_thread_at_end("hilo-arrastrado", "Hilo arrastrado", 200))
      << "the thread did not reach its end";
  const std::string& thread = kThread;
  // The scrollbar's thumb, at the bottom of the thread's right edge, in the
  // window's coordinates; the thread's middle.
  const json track = window().evaluate(
      "(function () { var f = document.getElementById('con-cuenta').getBoundingClientRect();"
      " var t = " +
      thread +
      ".getBoundingClientRect();"
      " return [f.left + t.right - 6, f.top + t.bottom - 8, f.top + t.top + t.height / 2]; })()");
  const double x = track[0].get<double>();
  // The first message in view, and how far below the thread's top it sits.
  // The view starts at the thread's outer top, as the page's waking counts
  // it: a message whose bottom lies under the thread's border is in view.
  const std::string top =
      "(function (t) { var box = t.getBoundingClientRect(); for (var i = 0; i < t.children.length; "
      "i++) {"
      " var r = t.children[i].getBoundingClientRect(); if (r.bottom > box.top)"
      " return [i, Math.round(r.top - box.top)]; } })(" +
      thread + ")";
  const auto pause = [](int ms) {
    window().wait_until([] { return false; }, std::chrono::milliseconds(ms));
  };

  window().mouse(PageWindow::Mouse::press, x, track[1].get<double>());
  for (int step = 1; step <= 4; ++step) {
    const double y =
        track[1].get<double>() + (track[2].get<double>() - track[1].get<double>()) * step / 4;
    window().mouse(PageWindow::Mouse::drag, x, y);
    pause(60);
  }
  // A busy machine's web process takes the motions late: the view is read
  // once it followed the drag and stood still for a moment.
  ASSERT_TRUE(window().wait_for(top + "[0] < 150")) << "the drag did not move the view";
  json held_top = window().evaluate(thread + ".scrollTop");
  for (int looks = 0; looks < 50; ++looks) {
    pause(200);
    json now = window().evaluate(thread + ".scrollTop");
    if (now == held_top) break;
    held_top = std::move(now);
  }
  const json held = window().evaluate(top);
  // A message half a view above the held view: the drag went up to it from
  // the end, so it was never in view (those right at the view's edge can be:
  // a message in view that wakes takes its real height, and shifts its
  // neighbours in or out of the view under a drag that holds it), and only
  // the waking of a settled view reaches it, two views above.
  const json above = window().evaluate(
      "(function (t) { var edge = t.getBoundingClientRect().top - t.clientHeight / 2;"
      " for (var i = t.children.length - 1; i >= 0; i--)"
      " if (t.children[i].getBoundingClientRect().bottom < edge) return i; return -1; })(" +
      thread + ")");
  ASSERT_TRUE(above.is_number_integer() && above.get<int>() >= 0)
      << "no message half a view above the held view: " << above;
  const std::string above_waits =
      thread + ".children[" + std::to_string(above.get<int>()) + "].classList.contains('lejos')";
  pause(600);
  EXPECT_EQ(window().evaluate(thread + ".scrollTop"), held_top)
      << "the view moved under the pointer";
  EXPECT_EQ(window().evaluate(above_waits), true)
      << "the messages above woke under the pointer; the top message in view was " << held
      << ", the one half a view above it " << above;

  window().mouse(PageWindow::Mouse::release, x, track[2].get<double>());
  EXPECT_TRUE(window().wait_for("!" + above_waits)) << "the messages above did not wake";
  pause(200);
  EXPECT_EQ(window().evaluate(top), held) << "the message at the top moved once they woke";
  keep_screenshot("board-long-thread-dragged");
}

// The messages of a thread that grew one poll at a time beyond its last 40
// are drawn by the browser only near the view (content-visibility): in
// WebKit they must still show, at their own height, once scrolled to.
TEST_F(RealPages, BoardShowsTheOlderMessagesOfAThreadThatGrew) {
  link_with_agent();
  constexpr const char* kGrown = "hilo-crecido";
  add_numbered_thread(kGrown, "Hilo crecido", 30);
  open_board_on(kGrown);
  const std::string count = kBoard + ".querySelectorAll('#hilo li.msg').length";
  ASSERT_TRUE(window().wait_for(count + " === 30")) << "the thread did not show";
  add_numbered_messages(kGrown, 31, 60);
  ASSERT_TRUE(window().wait_for(count + " === 60")) << "the next poll did not add the messages";
  const std::string& thread = kThread;
  EXPECT_EQ(window().evaluate(kBoard + ".querySelectorAll('#hilo li.msg.lejos').length"), 0);
  window().evaluate(thread + ".scrollTop = 0");
  // As tall as the last one, of the same shape, which was always laid out
  // (a message the browser skips takes a guessed height, or none at all).
  EXPECT_TRUE(
      window().wait_for("(function (t) { var h = function (m) { return "
                        "m.getBoundingClientRect().height; }; return Math.abs(h("
                        "t.firstElementChild) - h(t.lastElementChild)) < 1; })(" +
                        thread + ")"))
      << "the first message is not laid out: "
      << window().evaluate(thread + ".firstElementChild.getBoundingClientRect().height") << " px";
  keep_screenshot("board-grown-thread-start");
}

// A title far wider than the view: WebKit once made the board's document as
// wide as what the title's text would take on one line, and a sideways wheel
// slid the whole board into empty background.
TEST_F(RealPages, BoardNeverScrollsSideways) {
  link_with_agent();
  constexpr const char* kTitled = "titulo-largo";
  add_numbered_thread(kTitled,
                      "Migración de la cola de facturación a la nueva arquitectura de mensajería "
                      "con reintentos idempotentes antes del cierre del cuarto trimestre",
                      3);
  open_board_on(kTitled);
  const std::string root = kBoard + ".documentElement";
  ASSERT_TRUE(
      window().wait_for(kBoard + ".querySelectorAll('#hilo li.msg').length === 3 && " + kBoard +
                        ".getElementById('orq-titulo').textContent.indexOf('Migración') === 0"))
      << "the board did not show the conversation";
  struct Size {
    int width;
    int height;
  };
  for (const Size size : {Size{1180, 780}, Size{760, 520}}) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    ASSERT_TRUE(window().resize(size.width, size.height));
    // The cables follow a resize on the next frame: two frames, then measure.
    window().evaluate(
        "(function (w) { w.sidewaysDrawn = false; w.requestAnimationFrame(function () {"
        " w.requestAnimationFrame(function () { w.sidewaysDrawn = true; }); }); })(" +
        kFrame + ")");
    ASSERT_TRUE(window().wait_for(kFrame + ".sidewaysDrawn"));
    EXPECT_EQ(window().evaluate(root + ".scrollWidth"), window().evaluate(root + ".clientWidth"));
    keep_screenshot("board-long-title-" + std::to_string(size.width));
  }
  ASSERT_TRUE(window().resize(1180, 780));
}

// At the window's smallest size, the cards of a conversation's participants,
// among them agents whose runner stopped (they say when they were last seen,
// with their note, and what they last knew), one at work and one in error,
// and a person: on no card is one line's text drawn over another's.
TEST_F(RealPages, BoardCardLinesKeepApartInTheSmallestWindow) {
  link_with_agent();
  FakeService& service = window().service();
  constexpr const char* kCards = "tarjetas-estrechas";
  constexpr const char* kStopped = "detenida";
  constexpr const char* kLongAlias = "agente-de-alias-bastante-largo";
  if (!service.conversation(kCards)) {
    service.add_agent(kStopped, "claude", "haiku");
    service.add_agent("pensadora", "codex", "gpt-5-codex");
    service.add_agent("fallida", "ollama", "llama3:8b");
    service.add_agent(kLongAlias);
    service.add_human(
        {.alias = "berta", .name = "Berta", .email = "berta@example.test", .role = "member"});
    service.add_conversation(
        {.id = kCards,
         .title = "Tarjetas estrechas",
         .members = {kAgentAlias, kStopped, "pensadora", "fallida", kLongAlias, "berta"}});
    service.add_message(kCards, "ana", "¿Seguimos con el plan?");
  }

  // Opened at the start size, then made smallest, as a person does; the
  // participants' states are set once the board's clock is held, the last
  // of them the one in error, so the board shows them all once it shows it.
  open_board_on(kCards);
  ASSERT_TRUE(window().resize(760, 520));
  ASSERT_TRUE(hold_board_clock());
  service.set_seen(kLongAlias, 900);
  service.set_seen("berta", 900);
  service.set_seen(kAgentAlias, 5);
  service.set_seen(kStopped, 600);
  service.set_activity(kStopped, "idle", kCards, 600, "revisó el plan de lanzamiento");
  service.set_seen("pensadora", 2);
  service.set_activity("pensadora", "thinking", kCards, 2, "leyendo el plan de lanzamiento entero");
  service.set_seen("fallida", 3);
  service.set_activity("fallida", "error", kCards, 3, "el modelo no respondió a tiempo");
  const auto card = [](const std::string& alias) {
    return kBoard + ".querySelector('#tarjetas .tarjeta[data-alias=\"" + alias + "\"]')";
  };
  const std::string stopped = card(kStopped);
  ASSERT_TRUE(window().wait_for(
      kBoard + ".querySelectorAll('#tarjetas .tarjeta').length === 6 && " + stopped +
      ".querySelector('.resultado').textContent === '○ runner detenido · en espera' && " +
      card("pensadora") + ".querySelector('.resultado').textContent === 'pensando…' && " +
      card("fallida") + ".querySelector('.resultado').textContent === '✖ error'"))
      << "the cards did not show: "
      << window().evaluate(kBoard + ".getElementById('tarjetas').textContent");
  // The text boxes of each line of every card, and the lines whose boxes meet.
  const std::string overlaps =
      "Array.prototype.concat.apply([], Array.from(" + kBoard +
      ".querySelectorAll('#tarjetas .tarjeta')).map(function (card) {"
      " var lines = Array.prototype.filter.call(card.children, function (line) {"
      " return line.textContent !== ''; }); var boxes = lines.map(function (line) {"
      " var range = line.ownerDocument.createRange(); range.selectNodeContents(line);"
      " return Array.from(range.getClientRects()); }); var found = [];"
      " for (var i = 0; i < lines.length; i++) for (var j = i + 1; j < lines.length; j++)"
      " boxes[i].forEach(function (a) { boxes[j].forEach(function (b) {"
      " if (Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 0.5 &&"
      " Math.min(a.right, b.right) - Math.max(a.left, b.left) > 0.5)"
      " found.push(card.dataset.alias + ': ' + lines[i].className + ' / ' + lines[j].className); "
      "});"
      " }); return found; }))";
  EXPECT_EQ(window().evaluate(overlaps), json::array())
      << window().evaluate("Array.from(" + stopped +
                           ".children).map(function (l) { var r = l.getBoundingClientRect();"
                           " return [l.className, l.textContent, r.top, r.bottom]; })");
  window().evaluate(stopped + ".scrollIntoView()");
  keep_screenshot("board-cards-760");
  // Back to the start size away from the board: a resize under it is not
  // what this check is about.
  ASSERT_TRUE(window().load("about:blank"));
  ASSERT_TRUE(window().resize(1180, 780));
}

// A card changed in place (a new state, note and result) and a window
// resized under it must look as the same card drawn afresh, judged on what
// the window painted. WebKit once kept the height a card had before its width
// changed: at the smallest window a leader's head wrapped onto a second line,
// the card did not grow, and its note was laid over its result.
//
// Every card of the board in window coordinates: its box, and the boxes of
// its figures, left out of the comparison as they blink now and then.
constexpr const char* kCardBoxes = R"JS(
(function (frame) {
  var f = frame.getBoundingClientRect();
  var x = f.left + frame.clientLeft, y = f.top + frame.clientTop;
  var box = function (node) { var r = node.getBoundingClientRect();
    return [Math.floor(x + r.left), Math.floor(y + r.top), Math.ceil(x + r.right),
            Math.ceil(y + r.bottom)]; };
  var cards = {};
  frame.contentDocument.querySelectorAll('#tarjetas .tarjeta').forEach(function (card) {
    cards[card.dataset.alias] = { box: box(card),
                                  figures: Array.from(card.querySelectorAll('canvas')).map(box) };
  });
  return cards;
})(document.getElementById('con-cuenta'))
)JS";

struct ScreenBox {
  int left = 0, top = 0, right = 0, bottom = 0;
};

ScreenBox screen_box(const json& box) {
  return {box[0].get<int>(), box[1].get<int>(), box[2].get<int>(), box[3].get<int>()};
}

// The pixels of `area` that differ between two images, outside `left_out`.
int differing_pixels(const PageWindow::ScreenImage& a, const PageWindow::ScreenImage& b,
                     ScreenBox area, const std::vector<ScreenBox>& left_out) {
  int found = 0;
  for (int y = std::max(0, area.top); y < std::min({area.bottom, a.height, b.height}); ++y) {
    for (int x = std::max(0, area.left); x < std::min({area.right, a.width, b.width}); ++x) {
      const bool skipped = std::any_of(left_out.begin(), left_out.end(), [&](const ScreenBox& o) {
        return x >= o.left && x < o.right && y >= o.top && y < o.bottom;
      });
      if (!skipped && !std::equal(a.pixel(x, y), a.pixel(x, y) + 3, b.pixel(x, y))) ++found;
    }
  }
  return found;
}

// What the window shows of the board's cards once it stays put: no messenger
// left on the map, every animation of the board held at its start, two frames
// drawn by the page and the next one put on the window (when anything changed),
// and the cards' pixels alike over four looks in a row.
PageWindow::ScreenImage settled_cards(PageWindow& window) {
  EXPECT_TRUE(window.wait_for("!" + kBoard + ".querySelector('#mapa .mensajeros > *, .recibe')"))
      << "the messengers did not end";
  window.evaluate(
      "(function (w) { w.document.getAnimations().forEach(function (a) { a.pause();"
      " a.currentTime = 0; }); w.cardsDrawn = false; w.requestAnimationFrame(function () {"
      " w.requestAnimationFrame(function () { w.cardsDrawn = true; }); }); })(" +
      kFrame + ")");
  EXPECT_TRUE(window.wait_for(kFrame + ".cardsDrawn"));
  const int drawn = window.draws();
  window.wait_until([&] { return window.draws() > drawn; }, std::chrono::seconds(1));
  const json boxes = window.evaluate(kCardBoxes);
  PageWindow::ScreenImage last = window.on_screen();
  for (int alike = 0, looks = 0; alike < 4 && looks < 60; ++looks) {
    window.wait_until([] { return false; }, std::chrono::milliseconds(100));
    PageWindow::ScreenImage now = window.on_screen();
    bool same = true;
    for (const auto& [alias, card] : boxes.items()) {
      std::vector<ScreenBox> figures;
      for (const json& figure : card["figures"]) figures.push_back(screen_box(figure));
      same = same && differing_pixels(last, now, screen_box(card["box"]), figures) == 0;
    }
    alike = same ? alike + 1 : 0;
    last = std::move(now);
  }
  return last;
}

// Each card as the window painted it against the same card drawn afresh
// (taken out of the page and put back, so it is laid out and painted anew):
// what differs, card by card; empty when nothing does. Both pictures are kept
// when something does.
std::string unlike_afresh(PageWindow& window, const std::string& name) {
  // The cards in the middle of the window: the same place both times, as
  // taking them out of the page moves its scroll.
  const std::string in_view =
      kBoard + ".getElementById('tarjetas').scrollIntoView({ block: 'center' })";
  window.evaluate(in_view);
  const json painted_boxes = window.evaluate(kCardBoxes);
  const PageWindow::ScreenImage painted = settled_cards(window);
  window.evaluate(
      "(function (box) { var cards = Array.from(box.children);"
      " cards.forEach(function (c) { box.removeChild(c); }); void box.offsetHeight;"
      " cards.forEach(function (c) { box.appendChild(c); }); })(" +
      kBoard + ".getElementById('tarjetas'))");
  window.evaluate(in_view);
  const json fresh_boxes = window.evaluate(kCardBoxes);
  const PageWindow::ScreenImage fresh = settled_cards(window);
  std::ostringstream unlike;
  for (const auto& [alias, card] : painted_boxes.items()) {
    if (!fresh_boxes.contains(alias)) {
      unlike << alias << ": gone when drawn afresh; ";
      continue;
    }
    const json& again = fresh_boxes[alias];
    const ScreenBox a = screen_box(card["box"]), b = screen_box(again["box"]);
    const ScreenBox both{std::min(a.left, b.left), std::min(a.top, b.top),
                         std::max(a.right, b.right), std::max(a.bottom, b.bottom)};
    std::vector<ScreenBox> figures;
    for (const json* boxes : {&card["figures"], &again["figures"]})
      for (const json& figure : *boxes) figures.push_back(screen_box(figure));
    if (const int pixels = differing_pixels(painted, fresh, both, figures); pixels > 0)
      unlike << alias << ": " << pixels << " pixels differ (painted " << card["box"] << ", afresh "
             << again["box"] << "); ";
  }
  if (!unlike.str().empty()) {
    PageWindow::save(painted, name + "-painted");
    PageWindow::save(fresh, name + "-afresh");
  }
  return unlike.str();
}

struct WindowSize {
  int width;
  int height;
};
constexpr WindowSize kStartSize{1180, 780};
constexpr WindowSize kSmallestSize{760, 520};

std::string size_name(WindowSize size) {
  return std::to_string(size.width) + "x" + std::to_string(size.height);
}

// Two agents in a conversation; one is made its leader while its card shows
// (its head, "OpenAI · Codex · ★ líder", takes one line at the start size and
// two at the smallest), then goes through its states, each changed in place at
// one window size and then shown at the other.
TEST_F(RealPages, BoardCardsChangedInPlaceLookAsIfDrawnAfresh) {
  link_with_agent();
  FakeService& service = window().service();
  constexpr const char* kInPlace = "tarjetas-en-su-sitio";
  constexpr const char* kLeader = "redactora";
  if (!service.conversation(kInPlace)) {
    service.add_agent(kLeader, "codex", "gpt-5");
    service.add_conversation(
        {.id = kInPlace, .title = "Tarjetas en su sitio", .members = {kAgentAlias, kLeader}});
    service.add_message(kInPlace, "ana", "¿Quién redacta el anuncio?");
  }
  ASSERT_TRUE(window().resize(kStartSize.width, kStartSize.height));
  open_board_on(kInPlace);
  const std::string card =
      kBoard + ".querySelector('#tarjetas .tarjeta[data-alias=\"" + kLeader + "\"]')";
  ASSERT_TRUE(window().wait_for(kBoard + ".querySelectorAll('#tarjetas .tarjeta').length === 2"));
  // Both at rest and seen just now, by the board's clock.
  ASSERT_TRUE(hold_board_clock());
  for (const char* alias : {kAgentAlias, kLeader}) {
    service.set_seen(alias, 2);
    service.set_activity(alias, "idle", kInPlace, 2, "");
  }
  service.set_leader(kInPlace, kLeader);
  ASSERT_TRUE(window().wait_for(card +
                                ".querySelector('.cab').textContent.indexOf('líder') !== -1 && " +
                                card + ".querySelector('.resultado').textContent === 'en espera'"))
      << "the card did not show its agent as the leader, at rest: "
      << window().evaluate(card + ".textContent");
  free_board_clock();

  struct Step {
    const char* state;
    std::function<void()> change;
    const char* result;
    WindowSize at;
    WindowSize then;
  };
  const std::vector<Step> steps = {
      {"delivered, with its note",
       [&] {
         service.add_event(kInPlace, kLeader, "reply.delivered", "message");
         service.set_activity(kLeader, "idle", kInPlace, 0, "entregó #27");
       },
       "✓ entregó", kStartSize, kSmallestSize},
      {"thinking",
       [&] { service.set_activity(kLeader, "thinking", kInPlace, 0, "responde a #28"); },
       "pensando…", kSmallestSize, kStartSize},
      {"in error", [&] { service.set_activity(kLeader, "error", kInPlace, 0, "sin cuota"); },
       "✖ error", kStartSize, kSmallestSize},
      {"without its runner",
       [&] {
         service.set_activity(kLeader, "idle", kInPlace, 0, "entregó #27");
         service.set_seen(kLeader, 600);
       },
       "○ runner detenido · entregó", kSmallestSize, kStartSize},
  };
  // The cards' ages follow the board's clock at every poll, and on a busy
  // machine minutes can pass within a step, between the two looks of a
  // comparison, and from one step to the next: the board's clock stands
  // still through each step, from before its change, and both agents were
  // seen just before it by that clock.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE(step.state);
    ASSERT_TRUE(window().resize(step.at.width, step.at.height));
    ASSERT_TRUE(hold_board_clock());
    for (const char* alias : {kAgentAlias, kLeader}) service.set_seen(alias, 2);
    step.change();
    ASSERT_TRUE(window().wait_for(card + ".querySelector('.resultado').textContent === '" +
                                  step.result + "'"))
        << "the card read «" << window().evaluate(card + ".querySelector('.resultado').textContent")
        << "»";
    const std::string name = "board-card-" + std::to_string(i + 1);
    EXPECT_EQ(unlike_afresh(window(), name + "-" + size_name(step.at)), "")
        << "changed at " << size_name(step.at);
    ASSERT_TRUE(window().resize(step.then.width, step.then.height));
    EXPECT_EQ(unlike_afresh(window(), name + "-" + size_name(step.then)), "")
        << "changed at " << size_name(step.at) << ", then shown at " << size_name(step.then);
    free_board_clock();
  }
  keep_screenshot("board-cards-in-place");
  // Back to the start size away from the board: a resize under it is not
  // what the next check is about.
  ASSERT_TRUE(window().load("about:blank"));
  ASSERT_TRUE(window().resize(kStartSize.width, kStartSize.height));
}

// With the board in one column the page scrolls as well as the thread: Home
// and End on the thread bring its first and its last message into the window
// wherever the page's own scroll stood.
TEST_F(RealPages, BoardHomeAndEndShowTheirMessageInTheSmallestWindow) {
  link_with_agent();
  ASSERT_TRUE(open_thread_at_end("hilo-estrecho", "Hilo estrecho", 150, {1, 3, 1, 6, 2}))
      << "the thread did not reach its end";
  // Opened at the start size, then made smallest, as a person does.
  ASSERT_TRUE(window().resize(760, 520));
  ASSERT_TRUE(window().wait_for(kThreadAtEnd)) << "the thread left its end";
  const std::string& thread = kThread;
  ASSERT_EQ(window().evaluate(kBoard + ".getElementById('tablero').getBoundingClientRect().width"
                                       " < 1020"),
            true)
      << "the board is not in one column";
  // Whether the box of the thread's first or last message lies inside the
  // window: inside the board's frame, itself inside the window.
  const auto in_window = [&](const char* which) {
    return "(function (f, t) { var frame = f.frameElement.getBoundingClientRect();"
           " var m = t." +
           std::string(which) +
           "ElementChild.getBoundingClientRect();"
           " return frame.top >= 0 && frame.bottom <= innerHeight && m.top >= 0 &&"
           " m.bottom <= f.innerHeight; })(" +
           kFrame + ", " + thread + ")";
  };

  // The page scrolled until the thread's top is out of the window.
  window().evaluate(
      "(function (f, t) { f.scrollBy(0, t.getBoundingClientRect().top + 120);"
      " t.focus({ preventScroll: true }); })(" +
      kFrame + ", " + thread + ")");
  ASSERT_EQ(window().evaluate(in_window("first")), false) << "the page did not scroll";
  window().press_key(GDK_KEY_Home);
  EXPECT_TRUE(window().wait_for(thread + ".scrollTop === 0 && " + in_window("first")))
      << "Home left the first message at "
      << window().evaluate(thread + ".firstElementChild.getBoundingClientRect().top");
  keep_screenshot("board-one-column-home");

  // And until the thread's bottom is out of it.
  window().evaluate(
      "(function (f, t) { f.scrollBy(0, t.getBoundingClientRect().bottom -"
      " f.innerHeight + 120); })(" +
      kFrame + ", " + thread + ")");
  ASSERT_EQ(window().evaluate(in_window("last")), false) << "the page did not scroll";
  window().press_key(GDK_KEY_End);
  EXPECT_TRUE(window().wait_for(kThreadAtEnd + " && " + in_window("last")))
      << "End left the last message at "
      << window().evaluate(thread + ".lastElementChild.getBoundingClientRect().bottom");
  keep_screenshot("board-one-column-end");
  // Back to the start size away from the board: a resize under it is not
  // what this check is about.
  ASSERT_TRUE(window().load("about:blank"));
  ASSERT_TRUE(window().resize(1180, 780));
}

// The notice bar over the agents view in WebKit, at the window's start and
// smallest sizes: it lies directly under the header in a row of its own,
// painted, with nothing over it; it pushes the list's rows and the form's
// buttons down by its height while it shows, and they come back when it goes.
TEST_F(RealPages, ShellNoticeHasAPlaceOfItsOwn) {
  link_with_agent();
  open_shell();
  open_agent_form();
  const std::string notice = "document.getElementById('aviso')";
  const std::string save = "document.querySelector('#form button[type=submit]').click()";
  const std::string boxes =
      "Array.from(document.querySelectorAll('#agentes button, #iniciar, #cargar-conv,"
      " #form button[type=submit]')).map(function (n) { var b = n.getBoundingClientRect();"
      " return [b.left, b.top, b.width, b.height]; })";
  const std::string bar =
      "(function (a) { var b = a.getBoundingClientRect(), x = b.left + b.width / 2,"
      " y = b.top + b.height / 2; return { top: b.top, bottom: b.bottom, height: b.height,"
      " middle: Math.round(y),"
      " header: document.querySelector('header').getBoundingClientRect().bottom,"
      " over: document.elementFromPoint(x, y) !== a }; })(" +
      notice + ")";

  // The page takes a notice of success down 3.5 s after it came; a busy
  // machine may take longer than that to measure or paint it. What is read
  // while the bar is up counts; a bar that went before it was seen on screen
  // is brought again, a few times at most.
  const std::string while_shown = "(function () { return { up: !" + notice +
                                  ".hidden, boxes: " + boxes + ", bar: " + bar + " }; })()";
  constexpr int kShows = 5;
  for (const WindowSize size : {kStartSize, kSmallestSize}) {
    SCOPED_TRACE(size_name(size));
    ASSERT_TRUE(window().resize(size.width, size.height));
    ASSERT_TRUE(window().wait_for(notice + ".hidden"));
    const json before = window().evaluate(boxes);
    bool painted = false;
    for (int show = 0; show < kShows && !painted; ++show) {
      ASSERT_TRUE(window().wait_for(notice + ".hidden"));
      window().evaluate(save);
      ASSERT_TRUE(window().wait_for("!" + notice + ".hidden"));
      const json read = window().evaluate(while_shown);
      if (read["up"] != true) continue;
      const json& shown = read["bar"];
      json pushed = before;
      for (json& box : pushed) box[1] = box[1].get<double>() + shown["height"].get<double>();
      EXPECT_EQ(read["boxes"], pushed) << "not pushed down by the notice's height: " << shown;
      for (const json& box : read["boxes"])
        EXPECT_GE(box[1].get<double>(), shown["bottom"].get<double>())
            << "under the notice: " << box;
      EXPECT_EQ(shown["top"], shown["header"]) << "not directly under the header: " << shown;
      EXPECT_EQ(shown["over"], false) << "something lies over the bar";
      // Painted: its green left border is what the window shows.
      const int y = shown["middle"].get<int>();
      window().wait_until([&] {
        const PageWindow::ScreenImage image = window().on_screen();
        const unsigned char* pixel = y < image.height ? image.pixel(1, y) : nullptr;
        painted = pixel != nullptr && pixel[0] == 0x5f && pixel[1] == 0xd3 && pixel[2] == 0x8d;
        return painted || window().evaluate(notice + ".hidden") == true;
      });
      if (painted) keep_screenshot("shell-notice-" + size_name(size));
    }
    EXPECT_TRUE(painted) << "the bar's border was not on screen while the bar was up, in " << kShows
                         << " showings";
    ASSERT_TRUE(window().wait_for(notice + ".hidden"));
    EXPECT_EQ(window().evaluate(boxes), before) << "not back when the notice went";
  }
  ASSERT_TRUE(window().load("about:blank"));
  ASSERT_TRUE(window().resize(kStartSize.width, kStartSize.height));
}

// An answer of the host reaches the page in a task of its own. The engine can
// hand the relay an answer in the middle of other work of the page's (such
// as a frame being drawn); the page's handlers then ran at the start of the
// next script, which could be a resize observer's delivery, and changed the
// layout inside it: on a busy machine WebKit ended the delivery with a
// "ResizeObserver loop" page error. Here the relay's channel holds its answer
// and lets it go in a frame callback, with another callback after it.
TEST_F(RealPages, AnswersReachThePageInATaskOfTheirOwn) {
  ASSERT_TRUE(window().load(std::string("tamberlowick://localhost") + kEmptyPage));
  ASSERT_TRUE(window().wait_for("!!window.desktop"));
  const auto in_bridge = [](const std::string& expression) {
    return window().evaluate(expression, kBridgeWorld);
  };
  ASSERT_EQ(in_bridge("(function (channel) { channel.postMessage = function () {"
                      " return new Promise(function (resolve) { window.letGo = resolve; }); };"
                      " return true; })(window.webkit.messageHandlers.tamberlowick)"),
            json(true));
  window().evaluate(
      "(function () { window.order = []; window.desktop.invoke('get_config', {}).then("
      "function () { window.order.push('answer'); }); return true; })()");
  ASSERT_TRUE(window().wait_until([&] {
    return in_bridge("typeof window.letGo === 'function'") == json(true);
  })) << "the relay did not take the call";
  in_bridge(
      "requestAnimationFrame(function () { window.letGo(JSON.stringify({ ok: true, value: 1 })); "
      "})");
  window().evaluate("requestAnimationFrame(function () { window.order.push('next callback'); })");
  ASSERT_TRUE(window().wait_for("window.order.length === 2")) << window().evaluate("window.order");
  EXPECT_EQ(window().evaluate("window.order"), json({"next callback", "answer"}))
      << "the page heard the answer inside the frame's callbacks";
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
