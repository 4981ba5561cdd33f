/*
 * Fetches a Notion page through the page-chunk API and turns it into text. load_notion_page posts
 * one request per chunk and sends back the cursor each answer returns. It merges the record map's
 * blocks and collections into one NotionRecords until the cursor stack is empty or
 * MAX_NOTION_CHUNKS requests have gone out. read_notion_page loads and renders the page, then
 * loads each matching case row as a page of its own. Each row's section comes before the page's
 * own lines.
 */
#include "web/notion_reader.h"

#include <vector>

namespace tw {
namespace {

void merge(const json& from, std::map<std::string, json>& into) {
  if (!from.is_object()) return;
  // Entries from later chunks overwrite earlier ones with the same key. record_value unwraps each
  // entry to the record itself.
  for (auto it = from.begin(); it != from.end(); ++it) into[it.key()] = record_value(it.value());
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

}  // namespace

std::expected<void, std::string> load_notion_page(const WebAccess& access, const PageUrl& endpoint,
                                                  const std::string& page_id,
                                                  NotionRecords& records) {
  // The first request starts with an empty stack. Each later one sends the cursor from the
  // previous answer.
  json cursor = {{"stack", json::array()}};
  for (int chunk = 0; chunk < MAX_NOTION_CHUNKS; ++chunk) {
    json body = {{"chunkNumber", chunk},
                 {"cursor", cursor},
                 {"limit", NOTION_CHUNK_LIMIT},
                 {"pageId", page_id},
                 {"verticalColumns", false}};
    // vet_url and page_client run before every chunk, not once per page.
    auto vetted = access.vet_url(endpoint);
    if (!vetted) return std::unexpected(vetted.error());
    PageClient client = access.page_client(endpoint, *vetted);
    HttpRequest request = request_page(client, "POST", endpoint);
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = json_dump(body);
    PageResponse answer = access.send(request);
    if (answer.client_error) return std::unexpected(*answer.client_error);
    // Any failure, including a status outside 2xx such as a redirect, ends the load with an error.
    // Records merged from earlier chunks stay in `records`.
    if (!answer.answered()) return std::unexpected("Notion no respondió");
    long status = answer.response.status;
    if (status < 200 || status > 299)
      return std::unexpected("Notion respondió HTTP " + std::to_string(status));
    auto text = read_page_body(answer);
    if (!text) return std::unexpected(text.error());
    auto parsed = json_parse(*text);
    if (!parsed) return std::unexpected("respuesta de Notion inválida");

    auto member = [](json& value, const char* key) -> json* {
      if (!value.is_object()) return nullptr;
      auto found = value.find(key);
      return found == value.end() ? nullptr : &*found;
    };
    // A missing or non-object recordMap, block or collection member is skipped rather than treated
    // as an error.
    if (json* record_map = member(*parsed, "recordMap")) {
      if (json* blocks = member(*record_map, "block")) merge(*blocks, records.blocks);
      if (json* collections = member(*record_map, "collection"))
        merge(*collections, records.collections);
    }
    json* next_cursor = member(*parsed, "cursor");
    // An absent cursor becomes null, which member() reports as having no stack, and that ends the
    // loop.
    cursor = next_cursor ? std::move(*next_cursor) : json();
    json* stack = member(cursor, "stack");
    // The return comes after the merge, so the last chunk's records are kept.
    if (!stack || !stack->is_array() || stack->empty()) return {};
  }
  return {};
}

std::expected<std::string, std::string> read_notion_page(const WebAccess& access,
                                                         const PageUrl& page_url,
                                                         const std::string& page_id,
                                                         const std::set<std::string>& case_ids,
                                                         bool small_budget) {
  // The endpoint is the page URL's origin plus the API path, so requests go to the site the page
  // came from.
  auto endpoint = parse_page_url(page_url.origin() + std::string(NOTION_PAGE_API_PATH));
  if (!endpoint) return std::unexpected("URL inválida");
  NotionRecords records;
  if (auto loaded = load_notion_page(access, *endpoint, page_id, records); !loaded)
    return std::unexpected(loaded.error());

  std::vector<std::string> page_lines;
  // The page is rendered before any row is fetched. Each renderer has its own budgets.
  NotionRenderer(records).to_text(page_id, 0, page_lines);

  std::vector<std::string> result;
  for (const auto& [row_id, title] : ticket_rows(records, case_ids)) {
    NotionRecords row_records;
    // A row that fails to load is skipped without an error and gets no section.
    if (!load_notion_page(access, *endpoint, row_id, row_records)) continue;
    std::vector<std::string> row_lines;
    NotionRenderer renderer(row_records);
    auto row = row_records.blocks.find(row_id);
    // Only the row's direct content is rendered, at depth 1, so the title already in the heading
    // is not repeated. Non-string children pass an empty id, which to_text does not find.
    if (row != row_records.blocks.end() && row->second.is_object()) {
      auto content = row->second.find("content");
      if (content != row->second.end() && content->is_array()) {
        for (const json& child : *content)
          renderer.to_text(child.is_string() ? child.get<std::string>() : std::string(), 1,
                           row_lines);
      }
    }
    result.push_back("## Detalle del caso " + title + "\n" + join_lines(row_lines) + "\n");
  }
  // Under a small budget, the page lines are dropped only when at least one section exists.
  if (!(small_budget && !result.empty()))
    result.insert(result.end(), page_lines.begin(), page_lines.end());
  // Each section ends in "\n", so joining leaves a blank line between sections.
  return join_lines(result);
}

}  // namespace tw
