// What the runners say while the window's page is not listening yet. The
// agents that start with the program report before the page has loaded, and
// a page drops every event it has no handler for: without this, an agent that
// could not start would show a bare "Detenido" and an empty live log.
//
// Log lines said before the first subscription to "runner-log" wait here (the
// last 200 of each agent, as many as the page keeps) and are handed over once,
// in the order they were said, when that subscription comes; from then on
// lines go straight to the page and nothing of them is kept. The last status
// of each agent is kept for the whole run: every subscription to
// "runner-status" (a reloaded page subscribes again) gets it first, so the
// page shows each agent's present state, such as a stopped agent's reason.
// Any other event ("config-changed") goes straight on and nothing of it is
// kept: the page listens to it before it first reads the settings, so a
// change it could miss is one that its own read already sees.
//
// Not thread-safe: the window's thread alone uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

// As many log entries per agent as the shell page keeps.
inline constexpr std::size_t kPageLogEntriesPerAgent = 200;

class PageEventBacklog {
 public:
  struct Event {
    std::string name;     // "runner-log" or "runner-status"
    std::string payload;  // the hub's JSON text, as it came

    bool operator==(const Event&) const = default;
  };

  // An event of the hub, in the order the hub sent them: whether it goes to
  // the page now. A log line before the page's first subscription is kept
  // instead; a status is remembered as its agent's last one either way.
  bool arrived(std::string_view name, const std::string& payload);

  // The page subscribed to `name`: what it gets first, in order. "runner-log"
  // takes the kept lines the first time and nothing later; "runner-status"
  // takes every agent's last status each time.
  std::vector<Event> subscribed(std::string_view name);

  // How many log lines wait (for tests and the memory check).
  std::size_t waiting_lines() const;

 private:
  struct Line {
    std::uint64_t order;
    std::string payload;
  };

  bool lines_handed_over_ = false;
  bool statuses_listened_ = false;
  std::uint64_t next_order_ = 0;
  std::map<std::string, std::deque<Line>, std::less<>> lines_;
  std::map<std::string, std::string, std::less<>> last_status_;
};

}  // namespace tw
