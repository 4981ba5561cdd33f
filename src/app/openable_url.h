// The addresses the window may hand to the system's default handler: web
// pages (http and https with a host), mail (mailto) and telephone (tel)
// links. Anything else (file:, javascript:, data:, a custom scheme) could run
// or reveal something on this computer, so it is refused.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tw {

// The address to open (a web address in its normalised form), or the refusal
// "Solo se abren direcciones http, https, mailto o tel.".
std::expected<std::string, std::string> openable_url(std::string_view url);

}  // namespace tw
