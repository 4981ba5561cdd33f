// The records of one Notion page load and their rendering as Markdown-like
// plain text: blocks, databases with their rows, and rich text.
//
// Records come from outside, so rendering is bounded whatever they hold: a
// block already on the current rendering path is skipped (a page cannot
// contain itself), a page mention already being expanded, or nested
// MAX_NOTION_MENTION_DEPTH deep, reads "(página)", and one rendering stops
// growing past MAX_NOTION_LINES lines, MAX_NOTION_TEXT_BYTES bytes,
// MAX_NOTION_STEPS records read or MAX_NOTION_RICH_TEXT_BYTES of rich text made
// (mentions copy a title wherever they stand, shown or not). The line and byte
// limits lie beyond what the largest page budget can show.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "util/json.h"

namespace tw {

inline constexpr std::size_t MAX_ROW_VALUE_CHARS = 400;
inline constexpr std::size_t MAX_CASE_ROWS = 6;
inline constexpr std::size_t MAX_NOTION_LINES = 60000;
inline constexpr std::size_t MAX_NOTION_TEXT_BYTES = 1024 * 1024;
inline constexpr std::size_t MAX_NOTION_STEPS = 1'000'000;
inline constexpr std::size_t MAX_NOTION_MENTION_DEPTH = 16;
inline constexpr std::size_t MAX_NOTION_RICH_TEXT_BYTES = 16 * 1024 * 1024;

struct NotionRecords {
  std::map<std::string, json> blocks;       // block id -> record
  std::map<std::string, json> collections;  // collection id -> record
};

// The record of one member of the API's "block" or "collection" map, in its
// plain form ({"value": {...}}) or its wrapped form ({"value": {"value": {...}}}).
json record_value(const json& entry);

// Renders blocks of one set of records into one list of lines, sharing the
// limits above across every call made on it.
class NotionRenderer {
 public:
  explicit NotionRenderer(const NotionRecords& records) : records_(records) {}

  // Appends the block's line and, by depth, its children's.
  void to_text(const std::string& block_id, unsigned depth, std::vector<std::string>& lines);
  // One database row on one line: its title, then "{column}: {value}" pieces.
  std::string row_text(const json& row);
  // The plain text of a rich-text value (dates, page and person mentions resolved).
  std::string rich_text(const json& value);

 private:
  bool spent() const;
  void append(std::vector<std::string>& lines, std::string line);
  void database_to_text(const json& block, std::vector<std::string>& lines);
  std::string title_of(const json& block);
  const std::vector<const json*>& rows_of(const std::string& collection_id);
  const std::vector<std::pair<std::string, const json*>>& columns_of(const json& collection,
                                                                     const std::string& id);

  const NotionRecords& records_;
  std::vector<std::string> path_;   // blocks being rendered, outermost first
  std::set<std::string> mentions_;  // pages whose titles are being expanded
  std::size_t lines_ = 0;
  std::size_t bytes_ = 0;
  std::size_t steps_ = 0;
  std::size_t rich_text_bytes_ = 0;  // made by rich_text, nested mentions included
  std::map<std::string, std::vector<const json*>> rows_;  // by collection id, sorted
  bool rows_indexed_ = false;
  std::map<std::string, std::vector<std::pair<std::string, const json*>>> columns_;
};

// The free forms of the renderer's operations, each with limits of its own.
void notion_to_text(const NotionRecords& records, const std::string& block_id, unsigned depth,
                    std::vector<std::string>& lines);
std::string notion_rows_text(const NotionRecords& records, const json& row);
std::string notion_rich_text(const NotionRecords& records, const json& value);

// Database rows (pages of a collection) whose title begins with one of the
// case ids: (block id, title), at most MAX_CASE_ROWS.
std::vector<std::pair<std::string, std::string>> ticket_rows(const NotionRecords& records,
                                                             const std::set<std::string>& case_ids);

}  // namespace tw
