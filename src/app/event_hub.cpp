#include "app/event_hub.h"

#include "util/utc_time.h"

namespace tw {

std::string script_safe_json(std::string_view json_text) {
  std::string out;
  out.reserve(json_text.size());
  for (std::size_t i = 0; i < json_text.size(); ++i) {
    const char c = json_text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < json_text.size() && json_text[i + 1] == '\x80' &&
               (json_text[i + 2] == '\xA8' || json_text[i + 2] == '\xA9')) {
      // Line and paragraph separators end a line in older script parsers.
      out += json_text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

EventHub::EventHub(Clock& clock, std::vector<LogListener> log_listeners)
    : clock_(clock), log_listeners_(std::move(log_listeners)) {}

void EventHub::attach_page(PageEvents* page) {
  std::lock_guard lock(mutex_);
  page_ = page;
}

void EventHub::runner_log(const RunnerLogEvent& event) noexcept {
  try {
    // The time is read under the lock: lines leave in the order of their times.
    std::lock_guard lock(mutex_);
    const std::string payload = runner_log_payload(event, utc_time_text(clock_.wall_now()));
    for (const auto& listener : log_listeners_) {
      try {
        listener(payload);
      } catch (...) {
        // One listener's failure must not keep the line from the others.
      }
    }
    if (page_) page_->emit(kRunnerLogEvent, script_safe_json(payload));
  } catch (...) {
    // A failed emission is dropped: the runner goes on.
  }
}

void EventHub::runner_status(const RunnerStatusEvent& event) noexcept {
  try {
    std::string payload = script_safe_json(runner_status_payload(event));
    std::lock_guard lock(mutex_);
    if (page_) page_->emit(kRunnerStatusEvent, std::move(payload));
  } catch (...) {
    // A failed emission is dropped: the runner goes on.
  }
}

void EventHub::config_changed() noexcept {
  try {
    std::lock_guard lock(mutex_);
    if (page_) page_->emit(kConfigChangedEvent, "{}");
  } catch (...) {
    // A failed emission is dropped: the settings are saved all the same.
  }
}

}  // namespace tw
