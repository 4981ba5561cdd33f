// The most recent log lines of every agent of this computer, kept in memory
// for the control endpoint's "registro" action. Fed by the "runner-log" event;
// nothing is written to disk and nothing is ever cleared.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.h"

namespace tw {

// Lines kept per alias; also the most that "registro" answers.
inline constexpr std::size_t LOG_LINES_PER_ALIAS = 300;

class Logs {
 public:
  // `clock` gives the wall-clock time stamped on each line.
  explicit Logs(Clock& clock);
  Logs(const Logs&) = delete;
  Logs& operator=(const Logs&) = delete;

  // The listener of "runner-log": `payload` is the event's JSON text
  // {"alias","line","level","at"}. Text that is not JSON is ignored; a missing
  // or non-text alias or line counts as "". Stores "HH:MM:SSZ " + line (UTC)
  // under the alias byte for byte, the time being the line's own ("at", as the
  // window shows it) or, without one, the clock's. Callable from any thread;
  // never throws.
  void record(std::string_view payload) noexcept;

  // The last min(n, stored) lines of `alias`, oldest first; empty for an
  // alias that never logged or for n = 0.
  std::vector<std::string> tail(const std::string& alias, std::size_t n) const;

 private:
  Clock& clock_;
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<std::string>, std::less<>> lines_;
};

}  // namespace tw
