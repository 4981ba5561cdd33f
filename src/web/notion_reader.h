// Reads a page of a public Notion site through the site's page API, through
// the same address gate, pinned client and limits as any cited page.
#pragma once

#include <expected>
#include <set>
#include <string>
#include <string_view>

#include "web/notion_render.h"
#include "web/page_url.h"
#include "web/web_access.h"

namespace tw {

inline constexpr std::string_view NOTION_PAGE_API_PATH = "/api/v3/loadPageChunk";
inline constexpr int NOTION_CHUNK_LIMIT = 100;
inline constexpr int MAX_NOTION_CHUNKS = 8;

// Loads every chunk of a page (at most MAX_NOTION_CHUNKS requests) into `records`.
std::expected<void, std::string> load_notion_page(const WebAccess& access, const PageUrl& endpoint,
                                                  const std::string& page_id,
                                                  NotionRecords& records);

// The page as text: a detail section for each database row whose title starts
// with one of `case_ids`, then the page's own lines (left out under a small
// budget when there is a section). Fails only when the page itself cannot be loaded.
std::expected<std::string, std::string> read_notion_page(const WebAccess& access,
                                                         const PageUrl& page_url,
                                                         const std::string& page_id,
                                                         const std::set<std::string>& case_ids,
                                                         bool small_budget);

}  // namespace tw
