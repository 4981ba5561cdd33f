// Page calls that a person, or the service, answers late: a dialog left open
// and a command waiting on the service, answered after the web engine has
// let go of the script context the calls came in with, another page call
// having come in between. The program must not hold that context (nor any
// value of it) across the wait: each answer still reaches the page that
// asked, and nothing of an ended page's calls reaches the page that replaces
// it. In the real window over the program's core. Needs a display
// (scripts/test runs the tests under Xvfb).
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "page_window.h"
#include "web_processes.h"
#include "support/linked_computer.h"

namespace tw::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A page of the app's origin with nothing of its own: no call leaves it but
// those a check makes, so the engine's script context for page calls goes
// idle while a call is held.
constexpr const char* kPage = "/llamadas.html";
const TestPages kPages = {
    {kPage, "<!doctype html><html lang=\"es\"><meta charset=\"utf-8\"><title>Llamadas</title>"
            "<main>llamadas</main></html>"}};

// The engine keeps the script context it hands page calls in for about ten
// seconds after the last call, then lets it go; a call held past that, with
// another call in between, is answered after a newer context took its place.
constexpr auto kEngineIdle = 11s;
// How long a person leaves the dialog open.
constexpr auto kHeldFor = 15s;
// How long a page may take to come back after its web process ended.
constexpr auto kBackWithin = 90s;

// Watches the script contexts the page's calls arrive in, as the objects the
// engine hands them in: each is gone once nothing holds it any more, which
// for the engine is once the call's callback is over.
class ContextWatch {
 public:
  ContextWatch() {
    signal_ = g_signal_lookup("script-message-with-reply-received",
                              WEBKIT_TYPE_USER_CONTENT_MANAGER);
    hook_ = g_signal_add_emission_hook(signal_, 0, &ContextWatch::on_message, this, nullptr);
  }
  ContextWatch(const ContextWatch&) = delete;
  ContextWatch& operator=(const ContextWatch&) = delete;
  ~ContextWatch() {
    g_signal_remove_emission_hook(signal_, hook_);
    for (JSCContext* context : alive_)
      g_object_weak_unref(G_OBJECT(context), &ContextWatch::on_gone, this);
  }

  // Whether a context that brought a page call is still alive.
  bool any_alive() const { return !alive_.empty(); }
  int seen() const { return seen_; }

 private:
  static gboolean on_message(GSignalInvocationHint*, guint count, const GValue* values,
                             gpointer data) {
    auto* self = static_cast<ContextWatch*>(data);
    if (count < 2) return TRUE;
    auto* value = static_cast<JSCValue*>(g_value_get_object(&values[1]));
    JSCContext* context = value == nullptr ? nullptr : jsc_value_get_context(value);
    if (context != nullptr && self->alive_.insert(context).second) {
      ++self->seen_;
      g_object_weak_ref(G_OBJECT(context), &ContextWatch::on_gone, self);
    }
    return TRUE;
  }
  static void on_gone(gpointer data, GObject* context) {
    static_cast<ContextWatch*>(data)->alive_.erase(reinterpret_cast<JSCContext*>(context));
  }

  guint signal_ = 0;
  gulong hook_ = 0;
  std::set<JSCContext*> alive_;
  int seen_ = 0;
};

// The labels of the buttons shown in a widget's tree, in order.
std::vector<std::string> button_labels(GtkWidget* widget) {
  std::vector<std::string> labels;
  if (!gtk_widget_get_visible(widget)) return labels;
  if (GTK_IS_BUTTON(widget)) {
    if (const char* label = gtk_button_get_label(GTK_BUTTON(widget))) labels.emplace_back(label);
    return labels;
  }
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* child = children; child != nullptr; child = child->next) {
      for (std::string& label : button_labels(GTK_WIDGET(child->data)))
        labels.push_back(std::move(label));
    }
    g_list_free(children);
  }
  return labels;
}

// Records each held call's outcome on the page, as {"value": …} or {"error": …}.
std::string record(const std::string& call, const std::string& slot) {
  return call + ".then(function (v) { window.held['" + slot +
         "'] = { value: v === undefined ? null : v }; }, function (e) { window.held['" + slot +
         "'] = { error: String(e) }; })";
}

class HeldCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    window_ = std::make_unique<PageWindow>(kPages);
    link_computer(window_->service(), window_->state(), window_->credentials());
    ASSERT_TRUE(window_->load(std::string("tamberlowick://localhost") + kPage)) << "the page did not load";
    ASSERT_TRUE(window_->wait_for("window.desktop && window.desktop.dialog"));
  }
  void TearDown() override {
    window_->service().release();
    window_.reset();
  }

  PageWindow& window() { return *window_; }

  // Starts a held call to the service and the page's dialog `dialog` (a
  // call on window.desktop.dialog), each recorded under its name, and waits
  // until both are under way.
  void hold_a_command_and(const std::string& dialog) {
    window().service().script("my-agents", Reply::model_after(std::chrono::milliseconds::max()));
    const std::size_t asked = window().service().requests_for("my-agents").size();
    window().evaluate("window.held = {}, " +
                      record("window.desktop.invoke('account_call', { action: 'my-agents', "
                             "payload: {} })",
                             "command") +
                      ", " + record("window.desktop.dialog." + dialog, "dialog") + ", true");
    ASSERT_TRUE(window().wait_until([&] {
      return window().service().requests_for("my-agents").size() == asked + 1 &&
             window().dialogs_shown().size() == 1;
    })) << "the calls are not under way";
  }

  // Lets the engine go idle with the calls held (no script of the test runs
  // meanwhile: any would put the engine's context back in use); the calls'
  // contexts must be gone by then, as nothing of the program holds them.
  void let_the_engine_go_idle(const ContextWatch& watch, Clock::time_point asked_at) {
    window().wait_until([&] { return Clock::now() >= asked_at + kEngineIdle; }, kEngineIdle);
    EXPECT_FALSE(watch.any_alive())
        << "the script context of the held calls is still alive: something holds it";
  }

  // Another call of the page in between, answered at once; then the rest of
  // the time the person takes.
  void call_in_between(Clock::time_point asked_at) {
    window().evaluate("window.held.between = null, " +
                      record("window.desktop.invoke('get_config', {})", "between") + ", true");
    ASSERT_TRUE(window().wait_for("window.held.between"));
    EXPECT_TRUE(window().evaluate("window.held.between.value.server").is_string())
        << window().evaluate("window.held.between");
    window().wait_until([&] { return Clock::now() >= asked_at + kHeldFor; }, kHeldFor);
  }

  std::unique_ptr<PageWindow> window_;
};

// Each of the page's dialogs, held past the engine's idle time beside a held
// command, with a call in between; one program, several times over.
TEST_F(HeldCalls, AnswersGivenAfterTheEngineLetGoReachThePage) {
  const struct {
    const char* name;
    const char* dialog;  // the call on window.desktop.dialog
    int response;        // the person's answer in the dialog
    const char* answer;  // what the page's promise resolves with (JSON)
  } cases[] = {
      {"a confirm, cancelled", "confirm('¿Quitar dos de esta PC?', 'Quitar')",
       GTK_RESPONSE_CANCEL, "false"},
      {"a folder picker, cancelled", "open({ directory: true, title: 'Carpeta' })",
       GTK_RESPONSE_CANCEL, "null"},
      {"a message, closed", "message('Hecho.')", GTK_RESPONSE_OK, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContextWatch watch;
    const auto asked_at = Clock::now();
    hold_a_command_and(c.dialog);
    ASSERT_GT(watch.seen(), 0) << "no page call was seen";
    let_the_engine_go_idle(watch, asked_at);
    call_in_between(asked_at);

    // Now the person answers, and the service does.
    const auto shown = window().dialogs_shown();
    ASSERT_EQ(shown.size(), 1u);
    gtk_dialog_response(shown.front(), c.response);
    window().service().release();
    ASSERT_TRUE(window().wait_for("window.held.dialog && window.held.command"))
        << window().evaluate("window.held");
    EXPECT_EQ(window().evaluate("window.held.dialog"), (json{{"value", json::parse(c.answer)}}));
    EXPECT_TRUE(window().evaluate("window.held.command.value").is_object())
        << window().evaluate("window.held.command");
    EXPECT_TRUE(window().dialogs_shown().empty());
  }
  EXPECT_TRUE(window().faults().faults().empty()) << window().faults().faults().front().text;
}

// The confirm speaks the page's words: «Cancelar», and the page's own word
// for OK («Aceptar» when it gives none).
TEST_F(HeldCalls, TheConfirmsButtonsSayThePagesWords) {
  const struct {
    const char* call;
    std::vector<std::string> buttons;
  } cases[] = {
      {"window.desktop.dialog.confirm('¿Quitar dos de esta PC?', 'Quitar')", {"Cancelar", "Quitar"}},
      {"window.desktop.dialog.confirm('¿Seguro?')", {"Cancelar", "Aceptar"}},
      {"window.confirm('¿Seguro?')", {"Cancelar", "Aceptar"}},
      {"window.desktop.dialog.message('Hecho.')", {"Aceptar"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    window().evaluate(std::string(c.call) + ", true");
    ASSERT_TRUE(window().wait_until([&] { return window().dialogs_shown().size() == 1; }));
    GtkDialog* dialog = window().dialogs_shown().front();
    EXPECT_EQ(button_labels(GTK_WIDGET(dialog)), c.buttons);
    gtk_dialog_response(dialog, GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(window().wait_until([&] { return window().dialogs_shown().empty(); }));
  }
}

// The page's web process ends while a dialog and a command of it are held:
// the dialog goes with the page, the command's answer reaches nothing, and
// the page that comes back asks, waits past the engine's idle time and gets
// its own answers.
TEST_F(HeldCalls, TheCallsOfAnEndedPageReachNothingAndTheNextPagesAreAnswered) {
  hold_a_command_and("confirm('¿Quitar dos de esta PC?', 'Quitar')");
  ASSERT_NE(kill_web_process(window()), 0) << "no web process to end";
  ASSERT_TRUE(window().wait_for("location.search === '?reiniciada'", kBackWithin))
      << "the page did not come back";
  EXPECT_TRUE(window().dialogs_shown().empty()) << "the dead page's dialog is still open";
  ASSERT_TRUE(window().wait_for("window.desktop && window.desktop.dialog"));
  // The dead page's command is answered now, into nothing.
  window().evaluate("window.held = {}, true");
  window().service().release();
  ASSERT_TRUE(
      window().wait_until([&] { return window().account_calls_answered("my-agents") == 1; }))
      << "the dead page's call was never answered";

  // The new page asks; its calls are held past the engine's idle time.
  ContextWatch watch;
  const auto asked_at = Clock::now();
  hold_a_command_and("confirm('¿Quitar uno de esta PC?', 'Quitar')");
  let_the_engine_go_idle(watch, asked_at);
  call_in_between(asked_at);
  const auto shown = window().dialogs_shown();
  ASSERT_EQ(shown.size(), 1u);
  gtk_dialog_response(shown.front(), GTK_RESPONSE_OK);
  window().service().release();
  ASSERT_TRUE(window().wait_for("window.held.dialog && window.held.command"))
      << window().evaluate("window.held");
  EXPECT_EQ(window().evaluate("window.held.dialog"), (json{{"value", true}}));
  EXPECT_TRUE(window().evaluate("window.held.command.value").is_object());
  EXPECT_EQ(window().account_calls_answered("my-agents"), 2);
  EXPECT_TRUE(window().faults().faults().empty()) << window().faults().faults().front().text;
}

// The page is replaced by another (a load in the same web process) while its
// dialog is open: the dialog goes with it.
TEST_F(HeldCalls, ADialogGoesWithThePageThatOpenedIt) {
  window().evaluate("window.held = {}, " +
                    record("window.desktop.dialog.confirm('¿Quitar dos de esta PC?', 'Quitar')",
                           "dialog") +
                    ", true");
  ASSERT_TRUE(window().wait_until([&] { return window().dialogs_shown().size() == 1; }));
  ASSERT_TRUE(window().load(std::string("tamberlowick://localhost") + kPage + "?otra"));
  EXPECT_TRUE(window().dialogs_shown().empty()) << "the old page's dialog is still open";
  // The new page's own dialog is answered.
  window().evaluate("window.held = {}, " + record("window.desktop.dialog.confirm('¿Seguro?')", "dialog") + ", true");
  ASSERT_TRUE(window().wait_until([&] { return window().dialogs_shown().size() == 1; }));
  gtk_dialog_response(window().dialogs_shown().front(), GTK_RESPONSE_OK);
  ASSERT_TRUE(window().wait_for("window.held.dialog"));
  EXPECT_EQ(window().evaluate("window.held.dialog"), (json{{"value", true}}));
}

}  // namespace
}  // namespace tw::test
