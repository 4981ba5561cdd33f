// Which addresses the program hands to the system's default handler: web
// pages (http and https with a host), mail and phone addresses. Anything else
// (file:, javascript:, data:, a custom scheme) could run or reveal something
// on this computer and is refused.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tw {

// The refusal shown for an address that may not be opened.
inline constexpr std::string_view kUrlNotOpenable =
    "Solo se pueden abrir direcciones http, https, mailto o tel.";

// Nothing when `url` may be opened; the refusal text otherwise.
std::expected<void, std::string> check_openable_url(std::string_view url);

}  // namespace tw
