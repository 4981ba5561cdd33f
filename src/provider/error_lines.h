// Collects a command-line agent's error stream line by line, as it arrives,
// spots the first line that is a known provider error, and gives the readable
// tail of what was collected.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "provider/invocation.h"

namespace tw {

class ErrorLineCollector {
 public:
  // Lines are added to the text while it is at most this long, so it may end
  // somewhat longer; then it stops growing.
  static constexpr std::size_t kTextLimit = 20000;
  // A line longer than this ends the collection, as a line that is not UTF-8 does.
  static constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;

  // `on_friendly` is called at most once, with the message of the first
  // pattern (in list order) that matches a line.
  ErrorLineCollector(std::vector<FriendlyError> friendly_errors,
                     std::function<void(const std::string&)> on_friendly);

  // Bytes of the stream as they arrive. A line ends at "\n"; the "\n" and one
  // "\r" before it are dropped.
  void feed(std::string_view bytes);
  // The end of the stream: a last piece without "\n" is a line too.
  void finish();

  // Each collected line followed by "\n".
  const std::string& text() const { return text_; }
  // True once a line that is not UTF-8 (or is too long) ended the collection.
  bool stopped() const { return stopped_; }

 private:
  void take_line(std::string_view line);

  std::vector<FriendlyError> friendly_errors_;
  std::function<void(const std::string&)> on_friendly_;
  bool friendly_sent_ = false;
  bool stopped_ = false;
  std::string pending_;
  std::string text_;
};

// How many characters of the error text a failed run reports.
inline constexpr std::size_t kErrorTailChars = 300;

// `text` (valid UTF-8) without terminal escape sequences (CSI, OSC and the
// other ESC forms) and without control characters other than line feed and
// tab: agents colour their logs for a terminal, and those bytes would make the
// message unreadable and eat into its tail.
std::string without_terminal_controls(std::string_view text);

// The part of an error text that a failed run reports: the last
// kErrorTailChars characters of the text once terminal controls are removed,
// trimmed of white space at both ends.
std::string error_tail(std::string_view error_text);

}  // namespace tw
