#include "desktop/page_event_backlog.h"

#include <algorithm>

#include "app/event_hub.h"
#include "util/json.h"

namespace tw {

namespace {

// The agent an event is about; "" when the payload names none.
std::string alias_of(const std::string& payload) {
  auto parsed = json_parse(payload);
  return parsed ? json_str(*parsed, "alias") : std::string();
}

}  // namespace

bool PageEventBacklog::arrived(std::string_view name, const std::string& payload) {
  if (name == kRunnerStatusEvent) {
    last_status_[alias_of(payload)] = payload;
    return statuses_listened_;
  }
  if (name != kRunnerLogEvent || lines_handed_over_) return true;
  auto& lines = lines_[alias_of(payload)];
  lines.push_back({next_order_++, payload});
  if (lines.size() > kPageLogEntriesPerAgent) lines.pop_front();
  return false;
}

std::vector<PageEventBacklog::Event> PageEventBacklog::subscribed(std::string_view name) {
  std::vector<Event> out;
  if (name == kRunnerStatusEvent) {
    statuses_listened_ = true;
    for (const auto& [alias, payload] : last_status_)
      out.push_back({std::string(kRunnerStatusEvent), payload});
    return out;
  }
  if (name != kRunnerLogEvent || lines_handed_over_) return out;
  lines_handed_over_ = true;
  std::vector<Line> kept;
  for (auto& [alias, lines] : lines_)
    std::move(lines.begin(), lines.end(), std::back_inserter(kept));
  // Nothing is kept once the page listens: the map's memory goes now.
  std::map<std::string, std::deque<Line>, std::less<>>().swap(lines_);
  std::sort(kept.begin(), kept.end(),
            [](const Line& a, const Line& b) { return a.order < b.order; });
  out.reserve(kept.size());
  for (auto& line : kept) out.push_back({std::string(kRunnerLogEvent), std::move(line.payload)});
  return out;
}

std::size_t PageEventBacklog::waiting_lines() const {
  std::size_t count = 0;
  for (const auto& [alias, lines] : lines_) count += lines.size();
  return count;
}

}  // namespace tw
