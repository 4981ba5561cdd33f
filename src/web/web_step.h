// The web step of a turn: reads the few pages that the conversation most
// likely wants the agent to see and fits them into the prompt's page budget.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/stop_signal.h"
#include "web/web_access.h"

namespace tw {

inline constexpr std::size_t MAX_WEB_PAGES = 3;
inline constexpr std::size_t PAGE_BUDGET = 60000;
inline constexpr std::size_t OLLAMA_PAGE_BUDGET = 8000;
inline constexpr std::size_t MIN_PAGE_ROOM = 500;

// One page block of the prompt: "── {label}{cut}\n{text}".
using WebPage = std::string;

struct WebContext {
  std::vector<WebPage> pages;      // in the order the links were processed
  std::vector<std::string> notes;  // one per processed link, for the agent's log
};

// Reads up to MAX_WEB_PAGES distinct https links cited by the newest message
// that mentions the agent, the newest message of a person, the newest message
// of anyone else and the newest message citing a link; Notion pages of a
// public Notion site go through the Notion reader. `messages` are the whole
// conversation, oldest first; `humans` the aliases of its human participants;
// `budget` PAGE_BUDGET or OLLAMA_PAGE_BUDGET; `assignment` the text of the
// agent's current assignment in these messages, when it has one (it names the
// cases whose Notion rows are detailed). Never fails: a page that cannot be
// read costs a note. Requests in flight are abandoned once `stop` fires.
WebContext gather_web_pages(const WebAccess& access, std::string_view alias,
                            std::span<const json> messages, std::span<const std::string> humans,
                            std::size_t budget, const std::optional<std::string>& assignment,
                            StopSignal stop);

}  // namespace tw
