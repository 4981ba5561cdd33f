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

namespace {

bool in_range(unsigned char c, unsigned char low, unsigned char high) {
  return c >= low && c <= high;
}

// Where the escape sequence that starts with the ESC at `pos` ends. A sequence
// cut short ends where it stops being one, so what follows is kept.
std::size_t skip_escape(std::string_view text, std::size_t pos) {
  std::size_t i = pos + 1;
  if (i == text.size()) return i;
  unsigned char kind = static_cast<unsigned char>(text[i]);
  if (kind == '[') {  // CSI: parameters, intermediates, one final byte
    ++i;
    while (i < text.size() && in_range(static_cast<unsigned char>(text[i]), 0x30, 0x3F)) ++i;
    while (i < text.size() && in_range(static_cast<unsigned char>(text[i]), 0x20, 0x2F)) ++i;
    if (i < text.size() && in_range(static_cast<unsigned char>(text[i]), 0x40, 0x7E)) ++i;
    return i;
  }
  if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
    // OSC and the other string sequences end at BEL or ST (ESC \). One left
    // open ends at the line's end, so the next line is not swallowed.
    for (++i; i < text.size(); ++i) {
      char c = text[i];
      if (c == '\a') return i + 1;
      if (c == '\n') return i;
      if (c == '\x1b') return i + 1 < text.size() && text[i + 1] == '\\' ? i + 2 : i;
    }
    return i;
  }
  if (in_range(kind, 0x20, 0x2F)) {  // intermediates, then one final byte
    while (i < text.size() && in_range(static_cast<unsigned char>(text[i]), 0x20, 0x2F)) ++i;
    if (i < text.size() && in_range(static_cast<unsigned char>(text[i]), 0x30, 0x7E)) ++i;
    return i;
  }
  if (in_range(kind, 0x30, 0x7E)) return i + 1;  // two-byte forms (ESC 7, ESC M...)
  return i;                                      // a lone ESC
}

// The last `n` characters of valid UTF-8 text.
std::string_view last_chars(std::string_view text, std::size_t n) {
  std::size_t pos = text.size();
  for (std::size_t count = 0; pos > 0 && count < n; ++count) {
    --pos;
    while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
  }
  return text.substr(pos);
}

}  // namespace

std::string without_terminal_controls(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == 0x1B) {
      i = skip_escape(text, i);
    } else if (c == '\n' || c == '\t') {
      result.push_back(static_cast<char>(c));
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      ++i;
    } else if (c == 0xC2 && i + 1 < text.size() &&
               in_range(static_cast<unsigned char>(text[i + 1]), 0x80, 0x9F)) {
      i += 2;  // a C1 control character (U+0080 to U+009F)
    } else {
      result.push_back(static_cast<char>(c));
      ++i;
    }
  }
  return result;
}

std::string error_tail(std::string_view error_text) {
  std::string readable = without_terminal_controls(error_text);
  return std::string(trim(last_chars(readable, kErrorTailChars)));
}

}  // namespace tw
