#include "app/openable_url.h"

#include <algorithm>

#include "util/text.h"
#include "web/page_url.h"

namespace tw {

std::expected<std::string, std::string> openable_url(std::string_view url) {
  auto refused = [] {
    return std::unexpected(std::string("Solo se abren direcciones http, https, mailto o tel."));
  };
  // No control byte belongs in an address; one could end or split it on the
  // way to the handler.
  if (std::any_of(url.begin(), url.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == '\x7f'; }))
    return refused();

  const std::string lower = ascii_lower(std::string(url.substr(0, 7)));
  if (lower.starts_with("mailto:") || lower.starts_with("tel:")) return std::string(url);

  auto parsed = parse_page_url(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || parsed->host.empty())
    return refused();
  return parsed->text;
}

}  // namespace tw
