#include "web/page_url.h"

#include <curl/curl.h>

#include <memory>

#include "util/text.h"

namespace tw {
namespace {

struct UrlHandle {
  CURLU* handle = curl_url();
  ~UrlHandle() { curl_url_cleanup(handle); }
};

// Any scheme parses (so a redirect to ftp is refused by the gate, not as
// unreadable); spaces and bytes outside ASCII are percent-encoded as a browser does.
constexpr unsigned kSetFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE;

std::optional<std::string> get_part(CURLU* handle, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(handle, part, &value, flags) != CURLUE_OK || !value) return std::nullopt;
  std::string result(value);
  curl_free(value);
  return result;
}

std::optional<PageUrl> read_parts(CURLU* handle) {
  auto host = get_part(handle, CURLUPART_HOST);
  if (host) {
    std::string lower = ascii_lower(*host);
    if (lower != *host && curl_url_set(handle, CURLUPART_HOST, lower.c_str(), 0) != CURLUE_OK)
      return std::nullopt;
  }
  // An explicit port equal to the scheme's default is no explicit port.
  if (get_part(handle, CURLUPART_PORT) && !get_part(handle, CURLUPART_PORT, CURLU_NO_DEFAULT_PORT))
    curl_url_set(handle, CURLUPART_PORT, nullptr, 0);
  PageUrl url;
  auto text = get_part(handle, CURLUPART_URL);
  auto scheme = get_part(handle, CURLUPART_SCHEME);
  if (!text || !scheme) return std::nullopt;
  url.text = *text;
  url.scheme = ascii_lower(*scheme);
  url.user = get_part(handle, CURLUPART_USER).value_or("");
  url.password = get_part(handle, CURLUPART_PASSWORD).value_or("");
  url.host = host ? ascii_lower(*host) : "";
  if (auto port = get_part(handle, CURLUPART_PORT)) {
    unsigned long value = std::stoul(*port);
    if (value > 65535) return std::nullopt;
    url.port = static_cast<std::uint16_t>(value);
  }
  url.path = get_part(handle, CURLUPART_PATH).value_or("");
  url.query = get_part(handle, CURLUPART_QUERY).value_or("");
  return url;
}

}  // namespace

std::uint16_t PageUrl::effective_port() const {
  if (port) return *port;
  if (scheme == "http") return 80;
  return 443;
}

std::string PageUrl::origin() const {
  std::string out = scheme + "://" + host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

std::optional<PageUrl> parse_page_url(std::string_view text) {
  UrlHandle url;
  std::string copy(text);
  if (!url.handle || copy.find('\0') != std::string::npos) return std::nullopt;
  if (curl_url_set(url.handle, CURLUPART_URL, copy.c_str(), kSetFlags) != CURLUE_OK)
    return std::nullopt;
  return read_parts(url.handle);
}

std::optional<PageUrl> resolve_page_url(const PageUrl& base, std::string_view reference) {
  // An empty reference is the base itself, and a reference of a fragment alone
  // keeps the base's path and query; fragments never travel in a request, so
  // both give the base's request target.
  if (reference.empty() || reference.front() == '#') return parse_page_url(base.text);
  UrlHandle url;
  std::string copy(reference);
  if (!url.handle || copy.find('\0') != std::string::npos) return std::nullopt;
  if (curl_url_set(url.handle, CURLUPART_URL, base.text.c_str(), kSetFlags) != CURLUE_OK)
    return std::nullopt;
  if (curl_url_set(url.handle, CURLUPART_URL, copy.c_str(), kSetFlags) != CURLUE_OK)
    return std::nullopt;
  return read_parts(url.handle);
}

}  // namespace tw
