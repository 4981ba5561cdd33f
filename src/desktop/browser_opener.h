// Opens addresses with the system's default handler (the browser for web
// pages). The address is checked here, natively, whatever the caller checked,
// and the opening itself always happens on the window's thread.
#pragma once

#include <expected>
#include <string>

#include <gtk/gtk.h>

#include "platform/url_opener.h"

namespace tw {

class BrowserOpener final : public UrlOpener {
 public:
  // The window the handler's own windows belong to; may be set later.
  void set_window(GtkWindow* window) { window_ = window; }

  // On the window's thread: checks and opens; the refusal or the system's error.
  std::expected<void, std::string> open_now(const std::string& url);

  // UrlOpener, from any thread: false when the address is refused; otherwise
  // the opening is queued on the main loop and true is answered.
  bool open_url(const std::string& url) override;

 private:
  GtkWindow* window_ = nullptr;
};

}  // namespace tw
