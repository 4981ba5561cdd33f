// One cited web page read as plain text: redirects followed by hand, every hop
// through the address gate again.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "web/web_access.h"

namespace tw {

// The page at `url` as text (HTML converted, anything else as it came, always
// valid UTF-8), or why it could not be read (a Spanish sentence).
std::expected<std::string, std::string> fetch_page(const WebAccess& access, std::string_view url);

}  // namespace tw
