#include "support/recording_events.h"

#include <algorithm>

namespace tw::test {

void RecordingEvents::runner_log(const RunnerLogEvent& event) noexcept {
  {
    std::lock_guard lock(mutex_);
    events_.emplace_back(event);
  }
  changed_.notify_all();
}

void RecordingEvents::runner_status(const RunnerStatusEvent& event) noexcept {
  {
    std::lock_guard lock(mutex_);
    events_.emplace_back(event);
  }
  changed_.notify_all();
}

std::vector<RecordingEvents::Event> RecordingEvents::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> RecordingEvents::lines() const {
  std::vector<std::string> out;
  for (const auto& event : events())
    if (auto* log = std::get_if<RunnerLogEvent>(&event)) out.push_back(log->line);
  return out;
}

std::vector<RunnerStatusEvent> RecordingEvents::statuses() const {
  std::vector<RunnerStatusEvent> out;
  for (const auto& event : events())
    if (auto* status = std::get_if<RunnerStatusEvent>(&event)) out.push_back(*status);
  return out;
}

std::vector<std::string> RecordingEvents::describe() const {
  std::vector<std::string> out;
  for (const auto& event : events()) {
    if (auto* log = std::get_if<RunnerLogEvent>(&event))
      out.push_back("log " + std::string(log_level_text(log->level)) + " " + log->alias + " " +
                    log->line);
    else if (auto* status = std::get_if<RunnerStatusEvent>(&event))
      out.push_back("status " + status->alias + " " +
                    std::string(runner_state_text(status->state)) + ": " + status->note);
  }
  return out;
}

bool RecordingEvents::await_line(const std::string& line, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    return std::any_of(events_.begin(), events_.end(), [&](const Event& event) {
      auto* log = std::get_if<RunnerLogEvent>(&event);
      return log && log->line == line;
    });
  });
}

bool RecordingEvents::await_count(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return events_.size() >= count; });
}

void RecordingEvents::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

}  // namespace tw::test
