// The program's real window for tests: the desktop host's window serving the
// embedded pages with their policy, over the program's own core (the real
// command dispatcher and runner registry) in a throw-away settings folder
// pointed at the fake orchestration service, with credentials in memory. The
// test drives the pages by running scripts in the web view and iterating the
// main loop itself, so one window serves every check of a test program.
// Needs a display (scripts/test runs the tests under Xvfb).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>

#include "app/app_core.h"
#include "desktop/main_window.h"
#include "page_fault_watch.h"
#include "support/fake_service.h"
#include "support/memory_credential_store.h"
#include "support/scratch_folder.h"
#include "util/json.h"

namespace tw::test {

// Pages a test serves on the app's origin beside the embedded ones, by path
// ("/prueba.html"), as they are: HTML without a policy, for frames and hosts a
// check builds itself.
using TestPages = std::map<std::string, std::string, std::less<>>;

class PageWindow {
 public:
  // Shows the window on about:blank and starts the core; the settings folder
  // holds a settings file naming the fake service.
  explicit PageWindow(TestPages test_pages = {});
  // The same with `starting.agents` in the settings file, each known to the
  // service with its key stored, so that those marked autostart start with
  // the core, before any page of the window listens.
  struct StartingAgents {
    std::vector<AgentConfig> agents;
  };
  // `memory_pressure`, when given, replaces the window's own choice of when
  // its web process gives memory back.
  PageWindow(StartingAgents starting, TestPages test_pages,
             std::optional<WebMemoryPressure> memory_pressure = std::nullopt);
  PageWindow(const PageWindow&) = delete;
  PageWindow& operator=(const PageWindow&) = delete;
  // The program's close: the core's end, then the window.
  ~PageWindow();

  FakeService& service() { return service_; }
  AppState& state() { return core_->state(); }
  // Where the runners' events go: a test emits what a runner would report.
  EventHub& events() { return core_->events(); }
  // The agents' last log lines, as the control endpoint reads them.
  Logs& logs() { return core_->logs(); }
  MemoryCredentialStore& credentials() { return *credentials_; }
  PageFaultWatch& faults() { return *faults_; }
  WebKitWebView* view() const { return window_->view(); }
  // How many page commands reached the program's command handler so far.
  int commands_handled() const { return commands_handled_; }
  // How many account calls of the service action `action` (a page's
  // "account_call") the program has answered so far, to whatever page.
  int account_calls_answered(std::string_view action) const;
  // How many times the window asked for the program's close (its close
  // button, or a control of the window that closes the program).
  int close_requests() const { return close_requests_; }

  // The dialogs of the window now on screen (a message box, or the window
  // of a folder picker), in the order GTK lists them.
  std::vector<GtkDialog*> dialogs_shown() const;

  // Loads an address of the app's origin ("/" is the shell page) and waits
  // until its load finished; false when it did not within `limit`.
  bool load(std::string_view path, std::chrono::milliseconds limit = kDefaultLimit);

  // The value of a script expression run in the top frame's page world (or
  // in the script world named `world`), read through JSON (undefined reads
  // as null). A script that throws gives the object {"thrown": message}.
  json evaluate(std::string_view expression, const char* world = nullptr);

  // Polls a script condition through the main loop until it holds or `limit`
  // passed; returns whether it held.
  bool wait_for(std::string_view condition, std::chrono::milliseconds limit = kDefaultLimit);
  // Runs the main loop until the test's own condition holds or `limit` passed.
  bool wait_until(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = kDefaultLimit);

  // Presses and releases a key (a GDK key value, such as GDK_KEY_End) as the
  // keyboard does, into the web view; the page's focused element receives it.
  void press_key(guint keyval);
  // The same into the window, whose focused widget receives it, wherever
  // the focus is.
  void press_key_in_window(guint keyval);

  // The mouse's first button pressed, moved while held down, or released,
  // at (x, y) of the web view, as the pointer does.
  enum class Mouse { press, drag, release };
  void mouse(Mouse what, double x, double y);

  // Resizes the window to `width` × `height` and waits until the page's
  // viewport has that size; false when it did not within the default limit.
  bool resize(int width, int height);

  // Saves what the window shows as a PNG under the build folder's window
  // screenshots; returns where (empty when the snapshot failed).
  std::filesystem::path screenshot(std::string_view name);

  // What the display holds of the web view, as 8-bit RGB: what the engine
  // painted on screen over time, where a snapshot is painted afresh.
  struct ScreenImage {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgb;  // rows of `width` pixels, 3 bytes each
    const unsigned char* pixel(int x, int y) const {
      return &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
    }
  };
  ScreenImage on_screen();
  // How many times the web view drew itself on the window so far.
  int draws() const { return draws_; }
  // Saves an image of the screen as a PNG beside the screenshots; returns where.
  static std::filesystem::path save(const ScreenImage& image, std::string_view name);

  // Generous: the web process and the core run under the sanitizers.
  static constexpr std::chrono::milliseconds kDefaultLimit{30000};

 private:
  // A key pressed and released into `widget`'s window.
  void press_key_in(GtkWidget* widget, guint keyval);
  // Runs the main loop until `done` or the deadline; returns `done()`.
  bool spin_until(const std::function<bool()>& done,
                  std::chrono::steady_clock::time_point deadline);

  ScratchFolder folder_;
  FakeService service_;
  GtkApplication* app_ = nullptr;  // the test program's, shared by its windows
  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<PageFaultWatch> faults_;
  MemoryCredentialStore* credentials_ = nullptr;  // owned by the core
  std::unique_ptr<AppCore> core_;
  int loads_finished_ = 0;
  int commands_handled_ = 0;
  int close_requests_ = 0;
  // Answers come from the core's threads.
  mutable std::mutex answers_mutex_;
  std::map<std::string, int, std::less<>> account_calls_answered_;
  int draws_ = 0;
};

}  // namespace tw::test
