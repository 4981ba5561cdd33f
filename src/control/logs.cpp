#include "control/logs.h"

#include <chrono>
#include <cstdio>
#include <optional>

#include <nlohmann/json.hpp>

namespace tw {

namespace {

// The member when it is a JSON text, else "" (also for a non-object).
std::string text_member(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return {};
  auto found = value.find(key);
  if (found == value.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

// "HH:MM:SSZ " of the UTC time of day; a clock before 1970 counts as 1970.
std::string time_stamp(std::chrono::system_clock::time_point wall) {
  long long s = std::chrono::duration_cast<std::chrono::seconds>(wall.time_since_epoch()).count();
  if (s < 0) s = 0;
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%02lld:%02lld:%02lldZ ", (s / 3600) % 24, (s / 60) % 60,
                s % 60);
  return buffer;
}

// "HH:MM:SSZ " of a line's own time, written "YYYY-MM-DDTHH:MM:SSZ" (UTC);
// nothing for any other text.
std::optional<std::string> said_stamp(const std::string& at) {
  static constexpr std::string_view kForm = "dddd-dd-ddTdd:dd:ddZ";
  if (at.size() != kForm.size()) return std::nullopt;
  for (std::size_t i = 0; i < at.size(); ++i) {
    const bool fits = kForm[i] == 'd' ? at[i] >= '0' && at[i] <= '9' : at[i] == kForm[i];
    if (!fits) return std::nullopt;
  }
  return at.substr(11, 9) + " ";
}

}  // namespace

Logs::Logs(Clock& clock) : clock_(clock) {}

void Logs::record(std::string_view payload) noexcept {
  try {
    // A zero byte would end the parser's input early; no JSON text holds one.
    if (payload.find('\0') != std::string_view::npos) return;
    auto value = nlohmann::json::parse(payload, nullptr, false);
    if (value.is_discarded()) return;
    std::string alias = text_member(value, "alias");
    std::string line = text_member(value, "line");
    // The time the line was said, which the window shows too.
    const std::optional<std::string> said = said_stamp(text_member(value, "at"));

    std::lock_guard lock(mutex_);
    auto& queue = lines_[alias];
    // Without a time of its own the stamp is read under the lock, so a
    // queue's lines stand in clock order.
    queue.push_back((said ? *said : time_stamp(clock_.wall_now())) + line);
    while (queue.size() > LOG_LINES_PER_ALIAS) queue.pop_front();
  } catch (...) {
    // Out of memory: the line is lost, the emitter goes on.
  }
}

std::vector<std::string> Logs::tail(const std::string& alias, std::size_t n) const {
  std::lock_guard lock(mutex_);
  auto found = lines_.find(alias);
  if (found == lines_.end()) return {};
  const auto& queue = found->second;
  std::size_t skip = queue.size() > n ? queue.size() - n : 0;
  return {queue.begin() + static_cast<std::ptrdiff_t>(skip), queue.end()};
}

}  // namespace tw
