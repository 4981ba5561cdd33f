#include "desktop/browser_opener.h"

#include "desktop/main_loop.h"
#include "desktop/openable_url.h"

namespace tw {

std::expected<void, std::string> BrowserOpener::open_now(const std::string& url) {
  if (auto checked = check_openable_url(url); !checked) return checked;
  GError* error = nullptr;
  if (!gtk_show_uri_on_window(window_, url.c_str(), GDK_CURRENT_TIME, &error)) {
    std::string why = error != nullptr ? error->message : "no se pudo abrir la dirección";
    g_clear_error(&error);
    return std::unexpected(why);
  }
  return {};
}

bool BrowserOpener::open_url(const std::string& url) {
  if (!check_openable_url(url)) return false;
  post_to_main_loop([this, url] { (void)open_now(url); });
  return true;
}

}  // namespace tw
