// The page side of the hub's events in the page-test harness: every event
// the host's event hub sends to the page is kept in order, numbered, and
// handed to the Playwright side, which delivers it to the page.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "app/event_hub.h"

namespace tw::test {

class PageEventQueue final : public PageEvents {
 public:
  struct Entry {
    std::uint64_t seq = 0;  // 1 for the first event
    std::string event;      // "runner-log", "runner-status" or "config-changed"
    std::string payload;    // the JSON text exactly as the hub sent it
  };

  void emit(std::string_view event, std::string payload) noexcept override;

  // The events numbered after `after`; waits up to a real `wait` when there
  // is none yet.
  std::vector<Entry> after(std::uint64_t after, std::chrono::milliseconds wait);

  // How many runner events ("runner-log", "runner-status") were sent so far.
  std::size_t runner_events() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable added_;
  std::vector<Entry> entries_;
};

}  // namespace tw::test
