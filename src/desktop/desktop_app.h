// The desktop application: one GtkApplication per user session, keyed by the
// application identifier. The first launch makes the window and then runs the
// program's setup; a later launch is handed to the first over the session
// bus, which brings the window forward, and exits 0 without a window of its
// own. Closing the window and SIGTERM, SIGINT or SIGHUP take one close path.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "desktop/main_window.h"

namespace tw {

struct DesktopHooks {
  // Runs once, on the window's thread, right after the window was made. An
  // error text is printed as it is on standard error and ends the process
  // with status 1.
  std::function<std::expected<void, std::string>(MainWindow& window)> setup;
  // The close path, on the window's thread, after setup succeeded: must
  // start the end without waiting for anything.
  std::function<void()> close_requested;
  // After the event loop: the bounded waits of the end.
  std::function<void()> finish;
};

// Runs the application until the window is closed, then ends the process with
// _exit: status 0 after a close or for a later launch, 1 when setup failed.
[[noreturn]] void run_desktop(const char* argv0, FileServer serve, const WindowOptions& options,
                              DesktopHooks hooks);

}  // namespace tw
