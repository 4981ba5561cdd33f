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
  if (name != kRunnerLogEvent) return true;
  auto& lines = lines_[alias_of(payload)];
  lines.push_back({next_order_++, payload});
  if (lines.size() > kPageLogEntriesPerAgent) lines.pop_front();
  return lines_handed_over_;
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
  std::vector<const Line*> kept;
  for (const auto& [alias, lines] : lines_)
    for (const Line& line : lines) kept.push_back(&line);
  std::sort(kept.begin(), kept.end(),
            [](const Line* a, const Line* b) { return a->order < b->order; });
  out.reserve(kept.size());
  for (const Line* line : kept) out.push_back({std::string(kRunnerLogEvent), line->payload});
  return out;
}

void PageEventBacklog::page_ended() {
  lines_handed_over_ = false;
  statuses_listened_ = false;
}

std::size_t PageEventBacklog::kept_lines() const {
  std::size_t count = 0;
  for (const auto& [alias, lines] : lines_) count += lines.size();
  return count;
}

}  // namespace tw
