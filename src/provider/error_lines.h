// Collects a command-line agent's error stream line by line, as it arrives,
// and spots the first line that is a known provider error.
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

}  // namespace tw
