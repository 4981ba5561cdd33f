/*
 * Renders Notion record maps as Markdown-like lines. NotionRenderer walks blocks from a root id
 * through their content lists and chooses a prefix for each block type. It expands databases into
 * rows sorted by title, with their non-person columns, and resolves page mentions to titles. One
 * renderer shares counters for lines, bytes, steps and rich-text bytes across all of this, so
 * spent() stops every path once any limit is reached. It also caches column orders and the row
 * index on first use, so later changes to its records are not seen. The free functions each use a
 * fresh renderer.
 */
#include "web/notion_render.h"

#include <algorithm>

#include "util/text.h"
#include "util/utf8.h"

namespace tw {
namespace {

// A static null is returned by reference, so a missing member needs no temporary.
const json& null_json() {
  static const json null;
  return null;
}

// The member `key` of an object; null for anything else.
const json& member(const json& value, const char* key) {
  if (!value.is_object()) return null_json();
  auto found = value.find(key);
  return found == value.end() ? null_json() : *found;
}

const json& title_value(const json& block) {
  return member(member(block, "properties"), "title");
}

bool renders_children_below_top(const std::string& type) {
  return type == "to_do" || type == "toggle" || type == "column" || type == "column_list" ||
         type == "bulleted_list" || type == "numbered_list";
}

}  // namespace

json record_value(const json& entry) {
  // An object that has "value" but no "id" is taken as one more wrapper and unwrapped. An object
  // with an "id" is the record itself.
  json value = member(entry, "value");
  if (value.is_object() && value.contains("value") && !value.contains("id")) {
    json inner = value["value"];
    return inner;
  }
  return value;
}

bool NotionRenderer::spent() const {
  // Checked before each append and each descent. Once true it stays true, because the counters
  // only grow.
  return lines_ >= MAX_NOTION_LINES || bytes_ >= MAX_NOTION_TEXT_BYTES ||
         steps_ >= MAX_NOTION_STEPS || rich_text_bytes_ >= MAX_NOTION_RICH_TEXT_BYTES;
}

void NotionRenderer::append(std::vector<std::string>& lines, std::string line) {
  if (spent()) return;
  ++lines_;
  // The +1 counts the newline the line gets when joined.
  bytes_ += line.size() + 1;
  lines.push_back(std::move(line));
}

std::string NotionRenderer::rich_text(const json& value) {
  if (!value.is_array()) return {};
  std::string out;
  for (const json& segment : value) {
    // steps_ is shared with the block walk, so long rich text also uses up the walk's budget.
    // out.size() limits this call, while rich_text_bytes_ limits the whole renderer.
    if (++steps_ >= MAX_NOTION_STEPS || out.size() >= MAX_NOTION_TEXT_BYTES ||
        rich_text_bytes_ >= MAX_NOTION_RICH_TEXT_BYTES)
      break;
    const json& first = segment.is_array() && !segment.empty() ? segment[0] : null_json();
    std::string text = first.is_string() ? first.get<std::string>() : std::string();
    const json& annotations = segment.is_array() && segment.size() >= 2 ? segment[1] : null_json();
    if (annotations.is_array()) {
      for (const json& annotation : annotations) {
        if (!annotation.is_array() || annotation.empty() || !annotation[0].is_string()) continue;
        const std::string& code = annotation[0].get_ref<const std::string&>();
        const json& argument = annotation.size() >= 2 ? annotation[1] : null_json();
        // The first recognised annotation decides the text: a date shows its start_date, a user
        // shows a placeholder, and a page mention shows that page's title. Other codes keep the
        // segment's own text.
        if (code == "d") {
          text = json_str(argument, "start_date");
          break;
        }
        if (code == "u") {
          text = "@persona";
          break;
        }
        if (code == "p") {
          text = "(página)";
          if (argument.is_string()) {
            const std::string& id = argument.get_ref<const std::string&>();
            auto block = records_.blocks.find(id);
            // mentions_ holds the ids being expanded. A page that mentions itself, directly or
            // through others, keeps the "(página)" placeholder instead of recursing, and the depth
            // of expansion is capped.
            if (block != records_.blocks.end() && !mentions_.contains(id) &&
                mentions_.size() < MAX_NOTION_MENTION_DEPTH) {
              mentions_.insert(id);
              std::string title = rich_text(title_value(block->second));
              mentions_.erase(id);
              if (!title.empty()) text = std::move(title);
            }
          }
          break;
        }
      }
    }
    rich_text_bytes_ += text.size();
    out.append(text);
  }
  // The size is checked only before each segment, so the last one can overshoot, and cutting at
  // the byte limit may split a UTF-8 character.
  if (out.size() > MAX_NOTION_TEXT_BYTES) {
    std::string valid = utf8_lossy(out.substr(0, MAX_NOTION_TEXT_BYTES));
    // A cut through a character leaves a replacement mark at the end: drop it.
    if (valid.ends_with("\uFFFD")) valid.resize(valid.size() - 3);
    out = std::move(valid);
  }
  return out;
}

std::string NotionRenderer::title_of(const json& block) {
  return rich_text(title_value(block));
}

const std::vector<std::pair<std::string, const json*>>& NotionRenderer::columns_of(
    const json& collection, const std::string& id) {
  // Cached by collection id, so a second view of the same collection reuses the order.
  auto cached = columns_.find(id);
  if (cached != columns_.end()) return cached->second;
  std::vector<std::pair<std::string, const json*>> columns;
  const json& schema = member(collection, "schema");
  // Putting is_object in the loop condition makes a missing schema, which is null, yield no
  // columns.
  for (auto it = schema.begin(); schema.is_object() && it != schema.end(); ++it) {
    if (it.key() == "title") continue;
    columns.emplace_back(it.key(), &it.value());
  }
  // Columns sort by display name, and the stable sort keeps schema order for equal names.
  std::stable_sort(columns.begin(), columns.end(), [](const auto& a, const auto& b) {
    return json_str(*a.second, "name") < json_str(*b.second, "name");
  });
  return columns_.emplace(id, std::move(columns)).first->second;
}

std::string NotionRenderer::row_text(const json& row) {
  std::vector<std::string> pieces{title_of(row)};
  std::string collection_id = json_str(row, "parent_id");
  auto collection = records_.collections.find(collection_id);
  // Without a known collection or an object schema, the row is just its title.
  if (collection == records_.collections.end() || !member(collection->second, "schema").is_object())
    return pieces[0];
  const json& properties = member(row, "properties");
  for (const auto& [key, column] : columns_of(collection->second, collection_id)) {
    if (++steps_ >= MAX_NOTION_STEPS) break;
    if (json_str(*column, "type") == "person") continue;
    std::string value = rich_text(member(properties, key.c_str()));
    if (value.empty()) continue;
    // Length is counted in characters, not bytes. A longer value keeps its first
    // MAX_ROW_VALUE_CHARS characters and gains an ellipsis.
    if (count_chars(value) > MAX_ROW_VALUE_CHARS)
      value = take_chars(value, MAX_ROW_VALUE_CHARS) + "…";
    pieces.push_back(json_str(*column, "name") + ": " + value);
  }
  return join(pieces, " | ");
}

const std::vector<const json*>& NotionRenderer::rows_of(const std::string& collection_id) {
  // Built once, on the first call, from every page block grouped by parent_id. Pages that are not
  // database rows are indexed too, under their parent, and each group is stable-sorted by title.
  if (!rows_indexed_) {
    rows_indexed_ = true;
    std::map<std::string, std::vector<std::pair<std::string, const json*>>> found;
    for (const auto& [id, block] : records_.blocks) {
      if (json_str(block, "type") != "page") continue;
      found[json_str(block, "parent_id")].emplace_back(title_of(block), &block);
    }
    for (auto& [parent, rows] : found) {
      std::stable_sort(rows.begin(), rows.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      auto& sorted = rows_[parent];
      for (const auto& row : rows) sorted.push_back(row.second);
    }
  }
  // An unknown collection gets a shared empty list, so its heading says 0 rows.
  static const std::vector<const json*> none;
  auto found = rows_.find(collection_id);
  return found == rows_.end() ? none : found->second;
}

void NotionRenderer::database_to_text(const json& block, std::vector<std::string>& lines) {
  std::string collection_id = json_str(block, "collection_id");
  auto collection = records_.collections.find(collection_id);
  std::string name =
      collection == records_.collections.end() ? "" : rich_text(member(collection->second, "name"));
  const auto& rows = rows_of(collection_id);
  // The heading gives the full row count even when the budget stops rows from printing.
  append(lines, "\n## Base de datos «" + name + "» (" + std::to_string(rows.size()) + " filas)");
  for (const json* row : rows) {
    if (spent()) return;
    append(lines, "* " + row_text(*row));
  }
}

void NotionRenderer::to_text(const std::string& block_id, unsigned depth,
                             std::vector<std::string>& lines) {
  if (spent()) return;
  ++steps_;
  auto found = records_.blocks.find(block_id);
  if (found == records_.blocks.end()) return;
  // path_ holds the ancestors on the current branch. A block reached again through its own
  // descendants is skipped, while the same block under two different parents is rendered twice.
  if (std::find(path_.begin(), path_.end(), block_id) != path_.end()) return;
  const json& block = found->second;
  std::string text = title_of(block);
  std::string type = json_str(block, "type");

  std::string line;
  if (type == "header") {
    line = "\n# " + text;
  } else if (type == "sub_header") {
    line = "\n## " + text;
  } else if (type == "sub_sub_header") {
    line = "\n### " + text;
  } else if (type == "bulleted_list" || type == "toggle") {
    line = "- " + text;
  } else if (type == "numbered_list") {
    line = "1. " + text;
  } else if (type == "to_do") {
    // A to-do is ticked when its "checked" rich text reads exactly "Yes".
    bool checked = rich_text(member(member(block, "properties"), "checked")) == "Yes";
    line = (checked ? "- [x] " : "- [ ] ") + text;
  } else if (type == "quote" || type == "callout") {
    line = "> " + text;
  } else if (type == "code") {
    line = "```\n" + text + "\n```";
  } else if (type == "divider") {
    line = "---";
  } else if (type == "page" && depth >= 1) {
    line = json_str(block, "parent_table") == "collection" ? "* " + row_text(block)
                                                           : "* Subpágina: " + text;
  } else if (type == "collection_view" || type == "collection_view_page") {
    database_to_text(block, lines);
    return;
  } else {
    line = std::move(text);
  }
  // Blank lines are dropped. Header lines keep their leading newline.
  if (!trim(line).empty()) append(lines, std::move(line));

  // The root always descends into its children. Nested blocks descend only for list, toggle, to-do
  // and column types, and nothing goes below depth 4, so a nested subpage shows only its own line.
  if (depth >= 4 || (depth > 0 && !renders_children_below_top(type))) return;
  const json& content = member(block, "content");
  if (!content.is_array()) return;
  path_.push_back(block_id);
  for (const json& child : content) {
    if (spent()) break;
    // A non-string child becomes an empty id, which the block lookup does not find.
    to_text(child.is_string() ? child.get<std::string>() : std::string(), depth + 1, lines);
  }
  path_.pop_back();
}

void notion_to_text(const NotionRecords& records, const std::string& block_id, unsigned depth,
                    std::vector<std::string>& lines) {
  // Each call starts with fresh limits and caches.
  NotionRenderer(records).to_text(block_id, depth, lines);
}

std::string notion_rows_text(const NotionRecords& records, const json& row) {
  return NotionRenderer(records).row_text(row);
}

std::string notion_rich_text(const NotionRecords& records, const json& value) {
  return NotionRenderer(records).rich_text(value);
}

std::vector<std::pair<std::string, std::string>> ticket_rows(
    const NotionRecords& records, const std::set<std::string>& case_ids) {
  std::vector<std::pair<std::string, std::string>> rows;
  // No case ids means no rows, and no renderer is built.
  if (case_ids.empty()) return rows;
  NotionRenderer renderer(records);
  for (const auto& [id, block] : records.blocks) {
    // Rows are collected in the blocks' key order until MAX_CASE_ROWS is reached.
    if (rows.size() >= MAX_CASE_ROWS) break;
    if (json_str(block, "parent_table") != "collection" || json_str(block, "type") != "page")
      continue;
    std::string title = renderer.rich_text(title_value(block));
    for (const auto& case_id : case_ids) {
      // Titles match by prefix, and the first matching id ends the search, so each row is listed
      // at most once. Example: "ABC-12 Fallo 0" matches {"ABC-12"}.
      if (title.starts_with(case_id)) {
        rows.emplace_back(id, std::move(title));
        break;
      }
    }
  }
  return rows;
}

}  // namespace tw
