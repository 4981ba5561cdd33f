#include "desktop/openable_url.h"

#include <curl/curl.h>

#include <memory>

#include "util/text.h"

namespace tw {

namespace {

// The host of an absolute http(s) address, or empty when it has none or does
// not parse.
std::string web_host(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (!handle) return {};
  const std::string text(url);
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return {};
  char* host = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) {
    return {};
  }
  std::string result(host);
  curl_free(host);
  return result;
}

}  // namespace

std::expected<void, std::string> check_openable_url(std::string_view url) {
  const std::expected<void, std::string> refused = std::unexpected(std::string(kUrlNotOpenable));
  // Control characters and spaces never belong in an address handed on.
  for (const char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return refused;
  }
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return refused;
  const std::string scheme = ascii_lower(std::string(url.substr(0, colon)));
  if (scheme == "mailto" || scheme == "tel") {
    return colon + 1 < url.size() ? std::expected<void, std::string>{} : refused;
  }
  if (scheme == "http" || scheme == "https") {
    // An authority must follow at once: curl would read "http:///x" as host "x".
    const std::string_view rest = url.substr(colon + 1);
    if (!rest.starts_with("//") || rest.size() < 3 || rest[2] == '/') return refused;
    return web_host(url).empty() ? refused : std::expected<void, std::string>{};
  }
  return refused;
}

}  // namespace tw
