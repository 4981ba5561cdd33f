// A RunnerEvents sink that keeps every event, both kinds in one ordered list,
// safe to feed from several threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "runner/runner_events.h"

namespace tw::test {

class RecordingEvents final : public RunnerEvents {
 public:
  using Event = std::variant<RunnerLogEvent, RunnerStatusEvent>;

  void runner_log(const RunnerLogEvent& event) noexcept override;
  void runner_status(const RunnerStatusEvent& event) noexcept override;

  // Every event so far, in the order they arrived.
  std::vector<Event> events() const;
  // Only the log lines' texts / only the statuses, in order.
  std::vector<std::string> lines() const;
  std::vector<RunnerStatusEvent> statuses() const;
  // A readable list ("log info ▶ …", "status idle: …"), for test failure output.
  std::vector<std::string> describe() const;
  // Blocks until some recorded log line equals `line` (up to a real `limit`);
  // whether it came.
  bool await_line(const std::string& line,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Blocks until at least `count` events were recorded (up to a real `limit`).
  bool await_count(std::size_t count,
                   std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Event> events_;
};

}  // namespace tw::test
