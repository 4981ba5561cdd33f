#include "desktop/web_process_recovery.h"

#include <algorithm>

#include "desktop/navigation_rules.h"

namespace tw {

std::string restarted_page_uri(std::string_view shown, std::string_view start) {
  const std::string_view page = is_app_origin(shown) ? shown : start;
  if (!is_app_origin(page)) return std::string(page);
  // Whatever query it had gives way to the mark alone; the fragment, where
  // the page keeps the person's place, stays.
  const std::size_t fragment = std::min(page.find('#'), page.size());
  const std::string_view path = page.substr(0, std::min(page.find('?'), fragment));
  return std::string(path) + "?" + std::string(kRestartedQuery) +
         std::string(page.substr(fragment));
}

WebProcessStep WebProcessRecovery::ended(WebProcessEnd why, time_point now) {
  if (gave_up_ || why == WebProcessEnd::by_program) return WebProcessStep::nothing;
  while (!recent_.empty() && now - recent_.front() >= kWindow) recent_.pop_front();
  recent_.push_back(now);
  if (recent_.size() < kEndsBeforeGivingUp) return WebProcessStep::reload;
  gave_up_ = true;
  recent_.clear();
  return WebProcessStep::give_up;
}

}  // namespace tw
