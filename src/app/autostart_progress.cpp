#include "app/autostart_progress.h"

#include <algorithm>

namespace tw {

AutostartProgress::AutostartProgress(std::vector<std::string> aliases)
    : left_(std::move(aliases)), over_(left_.empty()) {}

void AutostartProgress::reached(std::string_view alias) {
  {
    std::lock_guard lock(mutex_);
    auto it = std::find(left_.begin(), left_.end(), alias);
    if (it != left_.end()) left_.erase(it);
  }
  changed_.notify_all();
}

void AutostartProgress::finish() {
  {
    std::lock_guard lock(mutex_);
    left_.clear();
    over_ = true;
  }
  changed_.notify_all();
}

bool AutostartProgress::pending(std::string_view alias) const {
  return !over_ && std::find(left_.begin(), left_.end(), alias) != left_.end();
}

void AutostartProgress::wait_for(std::string_view alias) {
  std::unique_lock lock(mutex_);
  if (!pending(alias)) return;
  ++waiters_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return !pending(alias); });
  --waiters_;
}

bool AutostartProgress::await_waiters(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return waiters_ >= count; });
}

}  // namespace tw
