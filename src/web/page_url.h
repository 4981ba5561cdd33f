// Absolute URLs of cited pages and of redirect targets, parsed once into the
// parts the address gate looks at. The host comes out in lower case, as a
// browser writes it, so that the name that is vetted is the name connected to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tw {

struct PageUrl {
  std::string text;                   // the whole URL in its normalised form
  std::string scheme;                 // lower case
  std::string user;                   // empty when there is none
  std::string password;               // empty when there is none
  std::string host;                   // lower case; IPv6 addresses in brackets
  std::optional<std::uint16_t> port;  // the explicit port, when one is written
  std::string path;                   // encoded, always starts with "/" for http(s)
  std::string query;                  // without "?"

  // The explicit port, else the scheme's default port, else 443.
  std::uint16_t effective_port() const;
  // scheme://host[:port], without path, query or fragment.
  std::string origin() const;
};

// Parses an absolute URL; no value when it is not one.
std::optional<PageUrl> parse_page_url(std::string_view text);

// Resolves `reference` (a redirect's "location") against `base` as a browser
// resolves a relative link; no value when the result is not a valid URL.
std::optional<PageUrl> resolve_page_url(const PageUrl& base, std::string_view reference);

}  // namespace tw
