// The program's one window: "Tamberlowick", a web view showing the pages of
// the app's own origin, with the bridge, dialogs and opener the pages use.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "desktop/app_scheme.h"
#include "desktop/browser_opener.h"
#include "desktop/dialogs.h"
#include "desktop/navigation_rules.h"
#include "desktop/page_bridge.h"
#include "desktop/web_memory_pressure.h"
#include "desktop/web_process_recovery.h"

namespace tw {

struct WindowOptions {
  std::string title = "Tamberlowick";
  int width = 1180;
  int height = 780;
  int min_width = 760;
  int min_height = 520;
  // The first page, and where the top frame goes back to should it ever land
  // on about:blank.
  std::string start_uri = std::string(kAppStartUri);
  // Where the web view keeps local storage and the like, so it survives a
  // restart; empty keeps nothing on disk.
  std::filesystem::path website_data;
  // When the web process gives memory back (tests set a low limit to see it
  // happen).
  WebMemoryPressure memory_pressure = window_memory_pressure();
};

class MainWindow {
 public:
  // Builds the window on `app` and starts loading the first page. `on_close`
  // runs when the user (or the system) asks the window to close; the window
  // itself stays until the caller hides it.
  MainWindow(GtkApplication* app, FileServer serve, const WindowOptions& options,
             std::function<void()> on_close);
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;
  ~MainWindow();

  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  PageBridge& bridge() { return *bridge_; }
  BrowserOpener& opener() { return opener_; }

  // A later launch of the program: unminimise, show, focus.
  void bring_forward();
  // The close: the window leaves the screen, and its page is not brought
  // back should its web process end from now on.
  void hide();

 private:
  // The web process of the pages ended (web_process_recovery.h).
  void on_web_process_ended(WebKitWebProcessTerminationReason reason);
  // The page is not brought back: the window says so, and what to do.
  void show_stopped_message();

  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  Dialogs dialogs_;
  BrowserOpener opener_;
  std::unique_ptr<PageBridge> bridge_;
  std::string start_uri_;
  std::function<void()> on_close_;
  WebProcessRecovery recovery_;
  bool closing_ = false;
  guint reload_source_ = 0;    // the page's load again, queued
  std::string reload_uri_;     // where it goes
  bool view_removed_ = false;  // the message took its place; the view is only held
};

}  // namespace tw
