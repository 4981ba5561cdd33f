// What the runners said that the window's page has not heard. The agents
// that start with the program report before the page has loaded, and a page
// drops every event it has no handler for: without this, an agent that could
// not start would show a bare "Detenido" and an empty live log. And when the
// page's web process ends under the window, the page loaded again in its
// place starts empty: it must get each agent's lines and state once more.
//
// The last 200 log lines of each agent (as many as the page keeps) are kept
// for the whole run. Until a page subscribes to "runner-log", lines wait;
// the subscription takes every kept line once, in the order they were said,
// and from then on lines go straight to the page. The last status of each
// agent is kept too: every subscription to "runner-status" gets it first, so
// the page shows each agent's present state, such as a stopped agent's
// reason. When the page is gone (its web process ended), the next page is
// a new listener: lines and statuses wait for it and are handed over again.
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
  // the page now. Lines and statuses are kept either way; they wait while no
  // page listens to them.
  bool arrived(std::string_view name, const std::string& payload);

  // The page subscribed to `name`: what it gets first, in order. "runner-log"
  // takes the kept lines the first time a page subscribes and nothing later;
  // "runner-status" takes every agent's last status each time.
  std::vector<Event> subscribed(std::string_view name);

  // The page is gone with its web process: what is said from now on waits
  // for the page that replaces it, which gets every kept line and status.
  void page_ended();

  // How many log lines are kept (for tests and the memory check).
  std::size_t kept_lines() const;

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
