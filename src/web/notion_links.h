// What marks a Notion page in a conversation: public Notion sites, page ids at
// the end of a link, links to pages on Notion's own hosts, and case ids.
#pragma once

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "web/page_url.h"

namespace tw {

// Notion's own hosts (its web app, its main host and that host's bare domain)
// and the domain under which workspaces publish public sites.
inline constexpr std::string_view NOTION_APP_HOST = "app.notion.com";
inline constexpr std::string_view NOTION_MAIN_HOST = "www.notion.so";
inline constexpr std::string_view NOTION_BARE_HOST = "notion.so";
inline constexpr std::string_view NOTION_SITE_SUFFIX = ".notion.site";

// The host (lower case, as parsed) is a public Notion site.
bool is_public_notion_site(std::string_view host);

// "https://{host}" of the first URL on a public Notion site; none when no URL is.
std::optional<std::string> notion_site_base(std::span<const std::string> urls);

// The page id that ends the URL's path (trailing "/" ignored), as 8-4-4-4-12
// lower-case hex digits; none when the path does not end in 32 of them.
std::optional<std::string> notion_page_id(const PageUrl& url);

// Every link to a page on Notion's own hosts rewritten to "{base}/{32 hex id}",
// so it is read through the public site that published it.
std::string rewrite_notion_page_links(std::string_view text, std::string_view base);

// The case ids ("ABC-12": three capitals, a hyphen, two digits, a whole word)
// in `text`, distinct and sorted.
std::set<std::string> find_case_ids(std::string_view text);

}  // namespace tw
