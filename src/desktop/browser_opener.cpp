#include "desktop/browser_opener.h"

#include "app/openable_url.h"
#include "desktop/main_loop.h"

namespace tw {

std::expected<void, std::string> BrowserOpener::open_now(const std::string& url) {
  const auto address = openable_url(url);
  if (!address) return std::unexpected(address.error());
  GError* error = nullptr;
  if (!gtk_show_uri_on_window(window_, address->c_str(), GDK_CURRENT_TIME, &error)) {
    std::string why = error != nullptr ? error->message : "no se pudo abrir la dirección";
    g_clear_error(&error);
    return std::unexpected(why);
  }
  return {};
}

bool BrowserOpener::open_url(const std::string& url) {
  if (!openable_url(url)) return false;
  post_to_main_loop([this, url] { (void)open_now(url); });
  return true;
}

}  // namespace tw
