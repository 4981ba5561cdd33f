/*
 * Chooses the links a turn reads and fits their text into a character budget. gather_web_pages
 * picks up to four candidate messages newest-first and joins their distinct texts. It rewrites
 * Notion links when a public Notion site is cited anywhere, keeps at most MAX_WEB_PAGES distinct
 * URLs and reads them in order through read_page. read_page sends public Notion site pages that
 * carry a page id to the Notion reader and the rest to fetch_page.
 */
#include "web/web_step.h"

#include <algorithm>
#include <set>

#include "util/utf8.h"
#include "web/fetch_page.h"
#include "web/find_urls.h"
#include "web/notion_links.h"
#include "web/notion_reader.h"

namespace tw {
namespace {

// Budgets below this are the small ones, under which Notion case details
// replace the page they were found on.
constexpr std::size_t kSmallBudgetLimit = 15001;

// Scans from the end because messages are oldest first; returns nullptr when no message qualifies.
const json* newest(std::span<const json> messages, auto&& qualifies) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    if (qualifies(*it)) return &*it;
  return nullptr;
}

// The Notion reader's last argument is false for PAGE_BUDGET (60000) and true for
// OLLAMA_PAGE_BUDGET (8000), the only one of the two below kSmallBudgetLimit.
std::expected<std::string, std::string> read_page(const WebAccess& access, const std::string& label,
                                                  const std::set<std::string>& case_ids,
                                                  std::size_t budget) {
  auto url = parse_page_url(label);
  if (!url) return std::unexpected("URL inválida");
  if (is_public_notion_site(url->host)) {
    if (auto page_id = notion_page_id(*url))
      return read_notion_page(access, *url, *page_id, case_ids, budget < kSmallBudgetLimit);
  }
  return fetch_page(access, label);
}

}  // namespace

WebContext gather_web_pages(const WebAccess& access, std::string_view alias,
                            std::span<const json> messages, std::span<const std::string> humans,
                            std::size_t budget, const std::optional<std::string>& assignment,
                            StopSignal stop) {
  const WebAccess stoppable = access.with_abort(std::move(stop));
  // Drops the agent's own messages and system messages; the cited search below keeps the agent's
  // own.
  auto foreign = [&](const json& m) {
    return json_str(m, "from") != alias && json_str(m, "kind") != "system";
  };
  // A substring test, so a longer alias that begins with this one also counts as a mention.
  std::string needle = "@" + std::string(alias);
  const json* mention = newest(messages, [&](const json& m) {
    return foreign(m) && json_str(m, "text").find(needle) != std::string::npos;
  });
  const json* person = newest(messages, [&](const json& m) {
    return foreign(m) &&
           std::find(humans.begin(), humans.end(), json_str(m, "from")) != humans.end();
  });
  const json* latest = newest(messages, foreign);
  const json* cited = newest(messages, [&](const json& m) {
    return json_str(m, "kind") != "system" && !find_urls(json_str(m, "text")).empty();
  });

  std::vector<std::string> texts;
  // This fixed order decides which links come first; a message filling two roles has the same text
  // and is joined once.
  for (const json* candidate : {mention, person, latest, cited}) {
    if (!candidate) continue;
    std::string text = json_str(*candidate, "text");
    if (std::find(texts.begin(), texts.end(), text) == texts.end())
      texts.push_back(std::move(text));
  }
  std::string source;
  for (std::size_t i = 0; i < texts.size(); ++i) source += (i > 0 ? "\n" : "") + texts[i];

  // The assignment wins, then the mention, and only without both the joined candidate texts.
  std::string case_text = assignment ? *assignment : mention ? json_str(*mention, "text") : source;
  std::set<std::string> case_ids = find_case_ids(case_text);

  // A public Notion site cited anywhere in the conversation (system messages
  // included) is where links to Notion's own hosts are read from.
  std::vector<std::string> all_urls;
  for (const json& message : messages)
    for (auto& url : find_urls(json_str(message, "text"))) all_urls.push_back(std::move(url));
  if (auto base = notion_site_base(all_urls)) source = rewrite_notion_page_links(source, *base);

  std::vector<std::string> labels;
  for (auto& url : find_urls(source)) {
    if (std::find(labels.begin(), labels.end(), url) != labels.end()) continue;
    // Repeats are skipped before the cap is checked, so links a b a c d yield a, b and c.
    if (labels.size() == MAX_WEB_PAGES) break;
    labels.push_back(std::move(url));
  }

  WebContext context;
  std::size_t used = 0;
  for (const auto& label : labels) {
    // Reading comes before the room check, so the link that finds no room still costs one request;
    // links after it are never requested.
    auto page = read_page(stoppable, label, case_ids, budget);
    if (!page) {
      context.notes.push_back(label + ": no se pudo leer (" + page.error() + ")");
      continue;
    }
    // used grows by bytes while take_chars and the note count characters: 5000 two-byte characters
    // are all kept under an 8000 budget, yet their 10000 bytes leave no room afterwards.
    std::size_t room = budget > used ? budget - used : 0;
    if (room < MIN_PAGE_ROOM) {
      context.notes.push_back(label + ": sin espacio en el prompt");
      break;
    }
    std::string kept = take_chars(*page, room);
    std::string cut = kept.size() < page->size() ? " (recortada)" : "";
    used += kept.size();
    context.notes.push_back(label + ": " + std::to_string(count_chars(kept)) + " caracteres" + cut);
    context.pages.push_back("── " + label + cut + "\n" + kept);
  }
  return context;
}

}  // namespace tw
