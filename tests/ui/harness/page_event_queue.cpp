/*
 * Holds every event sent to the page in one list under a mutex, numbered from 1, and emit wakes
 * any caller of after() that is waiting for a newer one.
 */
#include "page_event_queue.h"

#include <algorithm>

namespace tw::test {

void PageEventQueue::emit(std::string_view event, std::string payload) noexcept {
  try {
    {
      std::lock_guard lock(mutex_);
      // The number is the new size, so event k sits at index k-1 and after(2) returns from index
      // 2, the third event.
      entries_.push_back({entries_.size() + 1, std::string(event), std::move(payload)});
    }
    added_.notify_all();
  } catch (...) {
    // A harness out of memory loses the event; the test then fails on it.
  }
}

std::vector<PageEventQueue::Entry> PageEventQueue::after(std::uint64_t after,
                                                         std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  // A zero wait checks once without blocking.
  added_.wait_for(lock, wait, [&] { return entries_.size() > after; });
  if (entries_.size() <= after) return {};
  return {entries_.begin() + static_cast<std::ptrdiff_t>(after), entries_.end()};
}

std::size_t PageEventQueue::runner_events() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(entries_.begin(), entries_.end(), [](const Entry& entry) {
        return entry.event == kRunnerLogEvent || entry.event == kRunnerStatusEvent;
      }));
}

}  // namespace tw::test
