#include "provider/error_lines.h"

#include <utility>

#include "util/utf8.h"

namespace tw {

ErrorLineCollector::ErrorLineCollector(std::vector<FriendlyError> friendly_errors,
                                       std::function<void(const std::string&)> on_friendly)
    : friendly_errors_(std::move(friendly_errors)), on_friendly_(std::move(on_friendly)) {}

void ErrorLineCollector::feed(std::string_view bytes) {
  while (!stopped_ && !bytes.empty()) {
    auto newline = bytes.find('\n');
    if (newline == std::string_view::npos) {
      pending_.append(bytes);
      if (pending_.size() > kMaxLineBytes) {
        stopped_ = true;
        pending_.clear();
      }
      return;
    }
    pending_.append(bytes.substr(0, newline));
    bytes.remove_prefix(newline + 1);
    std::string_view line = pending_;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLineBytes) {
      stopped_ = true;
    } else {
      take_line(line);
    }
    pending_.clear();
  }
}

void ErrorLineCollector::finish() {
  if (!stopped_ && !pending_.empty()) take_line(pending_);
  pending_.clear();
}

void ErrorLineCollector::take_line(std::string_view line) {
  if (!is_valid_utf8(line)) {
    stopped_ = true;
    return;
  }
  if (text_.size() < kTextLimit) {
    text_.append(line);
    text_.push_back('\n');
  }
  if (friendly_sent_) return;
  for (const FriendlyError& row : friendly_errors_) {
    if (row.pattern && row.pattern->matches_anywhere(line)) {
      friendly_sent_ = true;
      if (on_friendly_) on_friendly_(row.message);
      return;
    }
  }
}

}  // namespace tw
