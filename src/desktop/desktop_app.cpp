#include "desktop/desktop_app.h"

#include <glib-unix.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "app/app_core.h"
#include "platform/app_data_dir.h"

namespace tw {

namespace {

struct DesktopApp {
  FileServer serve;
  WindowOptions options;
  DesktopHooks hooks;
  GtkApplication* app = nullptr;
  std::unique_ptr<MainWindow> window;
  bool primary = false;  // this process holds the application; a later launch does not
  bool set_up = false;
  bool closing = false;
  int status = 0;

  // Window close and termination signals: hand the end to the program, hide
  // the window and leave the loop; the waiting happens after the loop.
  void close() {
    if (closing) return;
    closing = true;
    if (set_up && hooks.close_requested) hooks.close_requested();
    if (window) {
      window->hide();
      // The hide is only queued for the display server; the waits after the
      // loop would keep the window on screen, frozen, until the process ends.
      // A round trip to the server sends it now without running the loop
      // again (which could start page commands in the middle of the close).
      gdk_display_sync(gtk_widget_get_display(GTK_WIDGET(window->window())));
    }
    g_application_quit(G_APPLICATION(app));
  }

  void activate() {
    // A launch while the program is closing changes nothing.
    if (closing) return;
    if (window) {
      // A later launch: its arguments are not even read.
      window->bring_forward();
      return;
    }
    window = std::make_unique<MainWindow>(app, serve, options, [this] { close(); });
    if (hooks.setup) {
      auto ready = hooks.setup(*window);
      if (!ready) {
        std::fprintf(stderr, "%s\n", ready.error().c_str());
        std::fflush(stderr);
        _exit(1);
      }
    }
    set_up = true;
  }
};

gboolean on_signal(gpointer data) {
  static_cast<DesktopApp*>(data)->close();
  return G_SOURCE_CONTINUE;
}

}  // namespace

void run_desktop(const char* argv0, FileServer serve, const WindowOptions& options,
                 DesktopHooks hooks) {
  // The process name names the window class and WebKit's cache folder.
  g_set_prgname(std::string(kAppIdentifier).c_str());
  g_set_application_name(options.title.c_str());

  auto* desktop = new DesktopApp{std::move(serve), options, std::move(hooks)};
  desktop->app =
      gtk_application_new(std::string(kAppIdentifier).c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(desktop->app, "startup", G_CALLBACK(+[](GApplication*, gpointer data) {
                     // Only the first instance gets here.
                     static_cast<DesktopApp*>(data)->primary = true;
                     for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
                       g_unix_signal_add(signal, on_signal, data);
                     }
                   }),
                   desktop);
  g_signal_connect(desktop->app, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                     try {
                       static_cast<DesktopApp*>(data)->activate();
                     } catch (const std::exception& e) {
                       std::fprintf(stderr, "%s\n", startup_failure_text(e.what()).c_str());
                       std::fflush(stderr);
                       _exit(1);
                     }
                   }),
                   desktop);

  // The program's own code never reads the command line.
  char* arguments[] = {const_cast<char*>(argv0), nullptr};
  const int status = g_application_run(G_APPLICATION(desktop->app), 1, arguments);
  const bool remote = !desktop->primary;
  if (!remote && desktop->set_up && desktop->hooks.finish) {
    try {
      desktop->hooks.finish();
    } catch (...) {
    }
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // Past whatever still blocks (a keyring prompt, a stuck thread): no
  // destructors run under live threads.
  _exit(remote ? 0 : status);
}

}  // namespace tw
