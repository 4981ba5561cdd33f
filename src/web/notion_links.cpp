/*
 * Finds Notion references in URLs and text: public-site hosts by suffix, the 32-hex page id that
 * ends a path, links to Notion's own hosts, and case ids. Both text scanners first replace invalid
 * UTF-8 with a lossy copy, so the regexes only see valid input. The copy lives in a local, which
 * keeps the rebound view valid through matching.
 */
#include "web/notion_links.h"

#include "util/regex.h"
#include "util/utf8.h"

namespace tw {
namespace {

bool is_lower_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

}  // namespace

bool is_public_notion_site(std::string_view host) {
  // The suffix includes the leading dot, so the bare host notion.site does not match.
  return host.ends_with(NOTION_SITE_SUFFIX);
}

std::optional<std::string> notion_site_base(std::span<const std::string> urls) {
  for (const auto& text : urls) {
    auto url = parse_page_url(text);
    if (url && is_public_notion_site(url->host)) return "https://" + url->host;
  }
  return std::nullopt;
}

std::optional<std::string> notion_page_id(const PageUrl& url) {
  std::string_view path = url.path;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Example: "/Plan-0123456789abcdef0123456789abcdef/" loses its slash and becomes
  // 01234567-89ab-cdef-0123-456789abcdef. Upper-case hex is refused.
  if (path.size() < 32) return std::nullopt;
  std::string_view hex = path.substr(path.size() - 32);
  for (char c : hex)
    if (!is_lower_hex(c)) return std::nullopt;
  std::string id;
  id.append(hex.substr(0, 8)).append("-").append(hex.substr(8, 4)).append("-");
  id.append(hex.substr(12, 4)).append("-").append(hex.substr(16, 4)).append("-");
  id.append(hex.substr(20));
  return id;
}

std::string rewrite_notion_page_links(std::string_view text, std::string_view base) {
  // Group 1 captures the id. The tail consumes any query or fragment up to whitespace, ")" or "]",
  // so the whole link, "?pvs=4" included, is replaced and enclosing brackets survive.
  static const Regex page_link(
      R"re(https://(?:app\.notion\.com|www\.notion\.so|notion\.so)/(?:p/)?(?:[\w-]*-)?([0-9a-f]{32})[^\s)\]]*)re");
  std::string lossy;
  if (!is_valid_utf8(text)) {
    lossy = utf8_lossy(text);
    text = lossy;
  }
  return page_link.replace_all(text, [&](const RegexMatch& match) {
    return std::string(base) + "/" + std::string(match.group(text, 1));
  });
}

std::set<std::string> find_case_ids(std::string_view text) {
  static const Regex case_id(R"(\b[A-Z]{3}-\d{2}\b)");
  std::string lossy;
  if (!is_valid_utf8(text)) {
    lossy = utf8_lossy(text);
    text = lossy;
  }
  std::set<std::string> ids;
  for (const auto& match : case_id.find_all(text)) ids.emplace(match.group(text, 0));
  return ids;
}

}  // namespace tw
