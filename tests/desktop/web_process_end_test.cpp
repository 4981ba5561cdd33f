// The web process that runs the window's pages ends under the program (the
// engine crashes, the system ends it for its memory): in the real window over
// the program's core, the process is killed as the system would. The page
// comes back in a new one with the agents' lines and states and the board,
// where the person was, the focus included, says once that it was restarted
// in a notice that covers nothing, and answers the pointer and the keyboard;
// the dead page's dialogs go with it; a web process that keeps
// ending leaves a message in the window, not a loop, with a button that
// closes the program. Each check has a window of its own, as its ends count
// against that window. Needs a display (scripts/test runs the tests under
// Xvfb).
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "desktop/navigation_rules.h"
#include "desktop/web_process_recovery.h"
#include "page_window.h"
#include "web_processes.h"
#include "support/linked_computer.h"

namespace tw::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kEcho = "eco";
// How long the page may take to come back before the check takes it for
// lost: a hang guard, generous for a machine whose every core is busy (how
// soon it is back is printed; in an idle run it takes a second or two).
constexpr auto kBackWithin = 90s;

const std::string kBoard = "document.getElementById('con-cuenta').contentWindow";
const std::string kNotice = "document.getElementById('aviso')";
const std::string kState = "document.getElementById('estado-texto').textContent";
const std::string kRestartedNotice =
    "La ventana se volvió a cargar porque su motor se cerró de golpe. Tus agentes siguieron "
    "funcionando; lo que no habías guardado en la ventana se perdió.";
// The agents whose row in the list says that it is the open one (aria-current,
// which the engine gives assistive technology as the row's current state),
// joined by blanks.
const std::string kCurrentRow =
    "Array.from(document.querySelectorAll('#agentes button[aria-current=\"true\"]')).map("
    "function (row) { return row.dataset.alias; }).join(' ')";
// The id of the element that has the page's focus ("" for none).
const std::string kFocused =
    "(document.activeElement && document.activeElement !== document.body ? "
    "document.activeElement.id : '')";
// The lines the open agent's live log shows.
const std::string kShownLines =
    "Array.from(document.querySelectorAll('#registro li')).map(function (li) {"
    " return li.lastChild.textContent; })";

// The first widget of `type` in the window's tree, or null.
GtkWidget* first_of(GtkWidget* widget, GType type) {
  if (G_TYPE_CHECK_INSTANCE_TYPE(widget, type)) return widget;
  GtkWidget* found = nullptr;
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* child = children; child != nullptr && found == nullptr; child = child->next)
      found = first_of(GTK_WIDGET(child->data), type);
    g_list_free(children);
  }
  return found;
}

// The texts of the labels the window shows in place of its page, in order.
std::vector<std::string> labels_in(GtkWidget* widget) {
  std::vector<std::string> texts;
  if (GTK_IS_LABEL(widget)) texts.emplace_back(gtk_label_get_text(GTK_LABEL(widget)));
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* child = children; child != nullptr; child = child->next) {
      for (std::string& text : labels_in(GTK_WIDGET(child->data))) texts.push_back(std::move(text));
    }
    g_list_free(children);
  }
  return texts;
}

// The shell page of a linked PC with one echo agent that started with the
// program, the board shown in its frame.
class WebProcessEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    window_ = std::make_unique<PageWindow>(PageWindow::StartingAgents{agents_}, TestPages{});
    link_computer(window_->service(), window_->state(), window_->credentials());
    ASSERT_TRUE(window_->load(kAppStartUri)) << "the shell page did not load";
    ASSERT_TRUE(board_shown()) << "the board did not show";
  }
  void TearDown() override { window_.reset(); }

  PageWindow& window() { return *window_; }
  GtkWidget* toplevel() { return gtk_widget_get_toplevel(GTK_WIDGET(window().view())); }

  // Waits until the page is back after an end of its web process, marked as
  // restarted and saying so.
  bool back_after_the_end() {
    return window().wait_for("location.search === '?reiniciada' && " + kNotice +
                                 ".textContent === " + json_dump(json(kRestartedNotice)) + " && !" +
                                 kNotice + ".hidden",
                             kBackWithin);
  }

  bool board_shown() {
    return window().wait_for(
        "!document.getElementById('con-cuenta').hidden && "
        "document.getElementById('con-cuenta').getAttribute('src') === 'orquestador.html' && " +
        kBoard + " && " + kBoard + ".Mapa");
  }

  // Clicks the middle of the element `element` (a script expression) with the
  // pointer, as a person does; false when there is no such element.
  bool click_with_the_pointer(const std::string& element) {
    const json centre = window().evaluate(
        "(function (r) { return [r.left + r.width / 2, r.top + r.height / 2]; })(" + element +
        ".getBoundingClientRect())");
    if (!centre.is_array()) return false;
    window().mouse(PageWindow::Mouse::press, centre[0].get<double>(), centre[1].get<double>());
    window().mouse(PageWindow::Mouse::release, centre[0].get<double>(), centre[1].get<double>());
    return true;
  }

  // Opens the agents' tab with a click of the pointer, as a person does, and
  // the agent's log; false when the page did not answer.
  bool open_agent_with_the_pointer(const std::string& alias) {
    if (!window().wait_for("document.querySelector('#agentes button[data-alias=\"" + alias +
                           "\"]')"))
      return false;
    if (!click_with_the_pointer("document.getElementById('tab-agentes')")) return false;
    if (!window().wait_for("!document.getElementById('vista-agentes').hidden")) return false;
    window().evaluate("document.querySelector('#agentes button[data-alias=\"" + alias +
                      "\"]').click()");
    return window().wait_for("document.getElementById('titulo').textContent === '" + alias + "'");
  }

  // The agents the settings hold when the program starts.
  std::vector<AgentConfig> agents_{AgentConfig{.alias = kEcho, .provider = "echo"}};
  std::unique_ptr<PageWindow> window_;
};

TEST_F(WebProcessEnd, ThePageComesBackWithTheAgentsLinesAndTheBoard) {
  window().events().runner_log({.alias = kEcho, .line = "✖ dicho antes", .level = LogLevel::error});
  ASSERT_TRUE(open_agent_with_the_pointer(kEcho));
  ASSERT_TRUE(window().wait_for(kShownLines + ".indexOf('✖ dicho antes') >= 0"));
  EXPECT_EQ(window().evaluate(kNotice + ".hidden"), json(true));
  const json state = window().evaluate(kState);
  ASSERT_TRUE(state.is_string() && state != "Detenido" && state != "") << state;
  // A call of the page still waits for the service when its engine ends.
  window().service().script("my-agents", Reply::model_after(std::chrono::milliseconds::max()));
  window().evaluate(
      "window.desktop.invoke('account_call', { action: 'my-agents', payload: {} }), true");
  ASSERT_TRUE(window().wait_until(
      [&] { return window().service().requests_for("my-agents").size() == 1; }));

  const pid_t ended = kill_web_process(window());
  ASSERT_NE(ended, 0) << "no web process to end";
  const auto killed_at = std::chrono::steady_clock::now();
  // Said while no page listens.
  window().events().runner_log({.alias = kEcho, .line = "· dicho sin página"});

  ASSERT_TRUE(back_after_the_end())
      << "the page did not come back: "
      << window().evaluate("[location.href, " + kNotice + ".textContent]");
  // It tells of what happened; nothing went wrong that the person must mend.
  EXPECT_EQ(window().evaluate(kNotice + ".className"), json("aviso info"));
  // Just seen: far from the 20 s after which it leaves by itself.
  ASSERT_EQ(window().evaluate(kNotice + ".hidden"), json(false));
  ASSERT_TRUE(open_agent_with_the_pointer(kEcho)) << "the page does not answer";
  // The person's press was their next action: the notice has been read. The
  // page showed the tab at the click that follows the press, so the press
  // has been handled by now: the notice is gone already, not later by its
  // own time.
  EXPECT_EQ(window().evaluate(kNotice + ".hidden"), json(true))
      << "the notice stayed after a press";
  const auto back_after = std::chrono::steady_clock::now() - killed_at;
  std::printf("back and answering %.1f s after the kill\n",
              std::chrono::duration<double>(back_after).count());
  ASSERT_TRUE(window().wait_for(kShownLines + ".indexOf('· dicho sin página') >= 0"));
  // Each line once, in the order said, the level kept.
  const json shown = window().evaluate(kShownLines);
  std::vector<std::string> ours;
  for (const json& line : shown)
    if (line == "✖ dicho antes" || line == "· dicho sin página") ours.push_back(line);
  EXPECT_EQ(ours, (std::vector<std::string>{"✖ dicho antes", "· dicho sin página"})) << shown;
  EXPECT_EQ(window().evaluate("Array.from(document.querySelectorAll('#registro li.error')).some("
                              "function (li) { return li.lastChild.textContent === '✖ dicho "
                              "antes'; })"),
            json(true));
  EXPECT_TRUE(window().wait_for(kState + " === " + json_dump(state)))
      << "the running agent's state did not come back: " << window().evaluate(kState);
  EXPECT_TRUE(board_shown()) << "the board did not come back";

  // The dead page's call is answered (by the service, or by the time-out of
  // the program's call when the steps above took that long), into nothing:
  // the new page goes on.
  window().service().release();
  EXPECT_TRUE(window().wait_until([&] {
    return window().account_calls_answered("my-agents") == 1;
  })) << "the dead page's call was never answered";
  window().wait_until([] { return false; }, 1s);
  EXPECT_EQ(window().evaluate("location.search"), json("?reiniciada"));
  EXPECT_TRUE(open_agent_with_the_pointer(kEcho)) << "the page stopped answering";

  // A later load of the page says nothing of it.
  ASSERT_TRUE(window().load(kAppStartUri));
  ASSERT_TRUE(
      window().wait_for("document.getElementById('tab-agentes').getAttribute('aria-selected')"));
  EXPECT_EQ(window().evaluate(kNotice + ".hidden"), json(true));
  EXPECT_EQ(window().evaluate("document.getElementById('tab-chat').getAttribute('aria-selected')"),
            json("true"))
      << "a start of the page opens on «Conversaciones»";
  EXPECT_FALSE(window().screenshot("web-process-ended-page-back").empty());
  EXPECT_TRUE(window().faults().faults().empty()) << window().faults().faults().front().text;
}

// The person was on the agents' tab with an agent's form open, part typed:
// the page comes back there, the form showing what is stored; and the
// notice, which informs of nothing to mend, leaves by itself once read.
TEST_F(WebProcessEnd, ThePageComesBackWhereThePersonWasAndItsNoticeLeaves) {
  ASSERT_TRUE(open_agent_with_the_pointer(kEcho));
  EXPECT_EQ(window().evaluate(kCurrentRow), json(kEcho)) << "the open agent's row does not say so";
  window().evaluate("document.getElementById('f-papel').value = 'a medio escribir', true");
  ASSERT_NE(kill_web_process(window()), 0) << "no web process to end";
  ASSERT_TRUE(back_after_the_end()) << "the page did not come back";
  const auto seen_at = std::chrono::steady_clock::now();
  EXPECT_EQ(window().evaluate(kNotice + ".className"), json("aviso info"));
  EXPECT_TRUE(window().wait_for(
      "document.getElementById('tab-agentes').getAttribute('aria-selected') === 'true' && "
      "!document.getElementById('vista-agentes').hidden && "
      "!document.getElementById('detalle').hidden && "
      "document.getElementById('titulo').textContent === '" +
      std::string(kEcho) + "'"))
      << "the page did not come back to the agent's form: "
      << window().evaluate(
             "[document.getElementById('tab-agentes').getAttribute('aria-selected'), "
             "document.getElementById('titulo').textContent, location.hash]");
  EXPECT_EQ(window().evaluate("document.getElementById('f-alias').value"), json(kEcho));
  EXPECT_EQ(window().evaluate("document.getElementById('f-papel').value"), json(""))
      << "what was typed and not saved is lost, as the notice says";
  EXPECT_EQ(window().evaluate(kCurrentRow), json(kEcho))
      << "the agent is not the one selected in the list";

  // Nothing pressed: it goes by itself, once there was time to read it (20 s
  // of the page's clock, which the page tests hold; a busy machine can run
  // the page's timer late, so this only waits long enough to tell a notice
  // that stays for good).
  EXPECT_TRUE(window().wait_for(kNotice + ".hidden", 90s)) << "the notice stayed for good";
  std::printf("the notice left %.1f s after it was seen\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - seen_at).count());
  EXPECT_TRUE(window().faults().faults().empty()) << window().faults().faults().front().text;
}

// Besides the running agent, a stopped one, whose form takes what is typed.
class WebProcessEndBesideAStoppedAgent : public WebProcessEnd {
 protected:
  WebProcessEndBesideAStoppedAgent() {
    agents_.push_back(AgentConfig{.alias = kStopped, .provider = "echo", .autostart = false});
  }
  static constexpr const char* kStopped = "dos";
};

// The person was typing the stopped agent's role when the engine ended: the
// page that comes back gives the focus back to that field, so a key typed
// then reaches it and Tab goes on from there, and the notice leaves at that
// key.
TEST_F(WebProcessEndBesideAStoppedAgent, TheFocusComesBackWhereItWas) {
  ASSERT_TRUE(open_agent_with_the_pointer(kStopped));
  ASSERT_TRUE(click_with_the_pointer("document.getElementById('f-papel')"));
  ASSERT_TRUE(window().wait_for(kFocused + " === 'f-papel'")) << window().evaluate(kFocused);
  ASSERT_NE(kill_web_process(window()), 0) << "no web process to end";
  ASSERT_TRUE(back_after_the_end()) << "the page did not come back";
  EXPECT_EQ(window().evaluate(kFocused), json("f-papel"))
      << "the focus did not come back: " << window().evaluate("location.hash");
  EXPECT_EQ(window().evaluate(kCurrentRow), json(kStopped));
  ASSERT_EQ(window().evaluate(kNotice + ".hidden"), json(false));

  window().press_key(GDK_KEY_x);
  EXPECT_TRUE(window().wait_for("document.getElementById('f-papel').value === 'x'"))
      << "the typed key went elsewhere: " << window().evaluate(kFocused);
  // The key went through the page's handlers before it reached the field.
  EXPECT_EQ(window().evaluate(kNotice + ".hidden"), json(true)) << "the notice stayed after a key";
  window().press_key(GDK_KEY_Tab);
  EXPECT_TRUE(window().wait_for(kFocused + " === 'f-auto'"))
      << "Tab did not go on from the field: " << window().evaluate(kFocused);
  EXPECT_TRUE(window().faults().faults().empty()) << window().faults().faults().front().text;
}

// The notice of a page that came back has a place of its own: in the
// largest window and in one 800 px wide, where it takes two lines, it covers
// neither the board's frame, whose «Conversación» picker lies at its top, nor
// the heading of the agents' list.
TEST_F(WebProcessEnd, TheNoticeOfAPageThatCameBackCoversNothing) {
  // Where things lie, top and bottom in the top page's coordinates, measured
  // at once as the page comes back: the notice, the board's frame, and, the
  // agents' tab shown by a script's click (not a press, which would send the
  // notice away), the heading of the agents' list.
  const std::string measure =
      "(function () {"
      " function box(node) { var r = node.getBoundingClientRect(); return [r.top, r.bottom]; }"
      " var notice = document.getElementById('aviso');"
      " var shown = { shown: !notice.hidden, notice: box(notice),"
      "   lines: Math.round((notice.getBoundingClientRect().height - 18) /"
      "     parseFloat(getComputedStyle(notice).lineHeight)),"
      "   frame: box(document.getElementById('con-cuenta')) };"
      " document.getElementById('tab-agentes').click();"
      " shown.heading = box(document.querySelector('.lista h2'));"
      " document.getElementById('tab-chat').click();"
      " return shown; })()";
  // The board's picker, once the board is back in its frame.
  const std::string picker =
      "(function () { var frame = document.getElementById('con-cuenta');"
      " var r = frame.contentDocument.querySelector('.selector').getBoundingClientRect();"
      " var top = frame.getBoundingClientRect().top;"
      " return { shown: !document.getElementById('aviso').hidden,"
      "   notice: document.getElementById('aviso').getBoundingClientRect().bottom,"
      "   picker: [top + r.top, top + r.bottom] }; })()";
  const struct {
    int width, height;
    int lines;
  } sizes[] = {{1280, 1024, 1}, {800, 600, 2}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    ASSERT_TRUE(window().resize(size.width, size.height))
        << window().evaluate("[innerWidth, innerHeight]");
    ASSERT_NE(kill_web_process(window()), 0) << "no web process to end";
    ASSERT_TRUE(back_after_the_end()) << "the page did not come back";
    const json shown = window().evaluate(measure);
    ASSERT_TRUE(shown.is_object() && shown.value("shown", false)) << shown;
    EXPECT_EQ(shown["lines"], json(size.lines)) << shown;
    const double below = shown["notice"][1].get<double>();
    EXPECT_GE(shown["frame"][0].get<double>(), below)
        << "the notice covers the top of the board's frame: " << shown;
    EXPECT_GE(shown["heading"][0].get<double>(), below)
        << "the notice covers «Agentes en esta PC»: " << shown;

    ASSERT_TRUE(board_shown()) << "the board did not come back";
    ASSERT_TRUE(window().wait_for(kBoard + ".document.querySelector('.selector')"));
    const json board = window().evaluate(picker);
    // Unless the notice left by itself meanwhile (20 s), on a busy machine.
    if (board.value("shown", false)) {
      EXPECT_GE(board["picker"][0].get<double>(), board["notice"].get<double>())
          << "the notice covers the board's «Conversación» picker: " << board;
    }
  }
  EXPECT_FALSE(window().screenshot("web-process-ended-notice-800").empty());
  EXPECT_TRUE(window().faults().faults().empty()) << window().faults().faults().front().text;
}

// A dialog the page opened is open when its web process ends: the answer
// could reach only the dead page, so the dialog goes with it, and the page
// that comes back does not inherit it. Two ends: under the three that give up.
TEST_F(WebProcessEnd, TheDialogsOfAnEndedPageGoWithIt) {
  const struct {
    const char* name;
    const char* control;  // the page's button that opens the dialog
  } cases[] = {
      {"the confirm of «Quitar de esta PC»", "eliminar"},
      {"the folder picker of «+ Autorizar carpeta»", "autorizar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(open_agent_with_the_pointer(kEcho));
    window().evaluate("document.getElementById('" + std::string(c.control) + "').click(), true");
    ASSERT_TRUE(window().wait_until([&] { return window().dialogs_shown().size() == 1; }))
        << "the dialog did not show";
    ASSERT_NE(kill_web_process(window()), 0) << "no web process to end";
    ASSERT_TRUE(back_after_the_end()) << "the page did not come back";
    EXPECT_TRUE(window().dialogs_shown().empty()) << "the dialog is still open";
    // Nothing of it reached the new page: the agent stays, no error shows.
    EXPECT_TRUE(window().wait_for("document.querySelector('#agentes button[data-alias=\"" +
                                  std::string(kEcho) + "\"]')"));
    EXPECT_EQ(window().evaluate("document.getElementById('error').hidden"), json(true));
  }
  std::lock_guard lock(window().state().config_mutex);
  ASSERT_EQ(window().state().config.agents.size(), 1u);
  EXPECT_EQ(window().state().config.agents[0].alias, kEcho);
}

TEST_F(WebProcessEnd, AWebProcessThatKeepsEndingLeavesAMessageNotALoop) {
  GtkWidget* toplevel = this->toplevel();
  ASSERT_TRUE(GTK_IS_WINDOW(toplevel));
  std::set<pid_t> ended;
  for (int end = 1; end <= 3; ++end) {
    SCOPED_TRACE(end);
    if (end > 1) {
      ASSERT_TRUE(back_after_the_end()) << "the page did not come back";
    }
    if (end == 3) {
      // A question of the page is open when the last end comes.
      ASSERT_TRUE(open_agent_with_the_pointer(kEcho));
      window().evaluate("document.getElementById('eliminar').click(), true");
      ASSERT_TRUE(window().wait_until([&] { return window().dialogs_shown().size() == 1; }))
          << "the page's confirm did not show";
    }
    const pid_t pid = kill_web_process(window());
    ASSERT_NE(pid, 0) << "no web process to end";
    ended.insert(pid);
  }
  EXPECT_EQ(ended.size(), 3u) << "a web process outlived its kill";

  // The window says what happened and what to do, in place of the page.
  ASSERT_TRUE(window().wait_until([&] {
    const auto texts = labels_in(toplevel);
    return std::find(texts.begin(), texts.end(), std::string(kWindowStoppedTitle)) != texts.end();
  })) << "the window shows no message";
  EXPECT_EQ(labels_in(toplevel), (std::vector<std::string>{std::string(kWindowStoppedTitle),
                                                           std::string(kWindowStoppedText),
                                                           std::string(kWindowStoppedButton)}));
  EXPECT_TRUE(window().dialogs_shown().empty()) << "the dead page's confirm is still open";
  // And starts no web process again, while the agents go on.
  window().wait_until([] { return !web_processes().empty(); }, 5s);
  EXPECT_TRUE(web_processes().empty()) << "a new web process was started";
  {
    std::lock_guard lock(window().state().runners_mutex);
    EXPECT_TRUE(window().state().runners.contains(kEcho)) << "the agent stopped";
  }

  // The message tells the person to close the program: its button does,
  // and has the focus, so the keyboard (and a screen reader) finds it.
  GtkWidget* button = first_of(toplevel, GTK_TYPE_BUTTON);
  ASSERT_NE(button, nullptr) << "the message has no button";
  EXPECT_EQ(std::string(gtk_button_get_label(GTK_BUTTON(button))),
            std::string(kWindowStoppedButton));
  EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(toplevel)), button) << "the button has no focus";
  EXPECT_TRUE(gtk_window_get_focus_visible(GTK_WINDOW(toplevel)))
      << "the button's focus ring does not show";
  AtkRelationSet* relations = atk_object_ref_relation_set(gtk_widget_get_accessible(button));
  AtkRelation* described =
      atk_relation_set_get_relation_by_type(relations, ATK_RELATION_DESCRIBED_BY);
  EXPECT_NE(described, nullptr) << "a screen reader would not read the message with the button";
  if (described != nullptr) {
    std::vector<std::string> read;
    GPtrArray* targets = atk_relation_get_target(described);
    for (guint i = 0; i < targets->len; ++i)
      read.emplace_back(atk_object_get_name(ATK_OBJECT(g_ptr_array_index(targets, i))));
    EXPECT_EQ(read, (std::vector<std::string>{std::string(kWindowStoppedTitle),
                                              std::string(kWindowStoppedText)}));
  }
  g_object_unref(relations);
  EXPECT_EQ(window().close_requests(), 0);
  window().press_key_in_window(GDK_KEY_Return);
  EXPECT_TRUE(window().wait_until([&] { return window().close_requests() == 1; }))
      << "Return on the button did not close the program";
}

}  // namespace
}  // namespace tw::test
