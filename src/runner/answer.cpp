#include "runner/answer.h"

#include <cstring>
#include <limits>

#include "util/regex.h"
#include "util/utf8.h"

namespace tw {

namespace {

constexpr std::string_view kThinkOpen = "<think>";
constexpr std::string_view kThinkClose = "</think>";

// Each stage below removes the matches of one pattern from `text` in place:
// what is kept only moves towards the front, so the part still to be read is
// never overwritten, and a large output is cleaned without a second buffer.
class Compactor {
 public:
  explicit Compactor(std::string& text) : text_(text) {}
  // Keeps text[from, to) after what was kept so far.
  void keep(std::size_t from, std::size_t to) {
    if (from != written_) std::memmove(text_.data() + written_, text_.data() + from, to - from);
    written_ += to - from;
  }
  void finish(std::size_t from) {
    keep(from, text_.size());
    text_.resize(written_);
  }

 private:
  std::string& text_;
  std::size_t written_ = 0;
};

// "(?s)<think>.*?</think>": each opening tag up to the first closing tag after
// it. Once an opening tag has no closing tag after it, no later one has either.
void remove_think_blocks(std::string& text) {
  const std::string_view s = text;
  Compactor out(text);
  std::size_t pos = 0;
  while (true) {
    std::size_t open = s.find(kThinkOpen, pos);
    if (open == std::string_view::npos) break;
    std::size_t close = s.find(kThinkClose, open + kThinkOpen.size());
    if (close == std::string_view::npos) break;
    out.keep(pos, open);
    pos = close + kThinkClose.size();
  }
  out.finish(pos);
}

bool is_escape_parameter(char c) { return (c >= '0' && c <= '9') || c == ';' || c == '?'; }
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// "\x1b\[[0-9;?]*[A-Za-z]".
void remove_terminal_escapes(std::string& text) {
  const std::string_view s = text;
  Compactor out(text);
  std::size_t pos = 0;  // kept up to here
  std::size_t from = 0;
  while (true) {
    std::size_t esc = s.find('\x1b', from);
    if (esc == std::string_view::npos) break;
    std::size_t p = esc + 1;
    if (p < s.size() && s[p] == '[') {
      ++p;
      while (p < s.size() && is_escape_parameter(s[p])) ++p;
      if (p < s.size() && is_ascii_letter(s[p])) {
        out.keep(pos, esc);
        pos = p + 1;
        from = pos;
        continue;
      }
    }
    from = esc + 1;
  }
  out.finish(pos);
}

// The patterns' "\s": Unicode White_Space.
bool is_pattern_space(char32_t cp) { return is_unicode_white_space(cp); }

// The ends of white-space and non-white-space runs starting at `pos`.
std::size_t skip_space(std::string_view s, std::size_t pos) {
  while (pos < s.size()) {
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      char c = s[pos];
      if (!(c == ' ' || (c >= '\t' && c <= '\r'))) break;
      ++pos;
      continue;
    }
    std::size_t next = pos;
    if (!is_pattern_space(next_char(s, next))) break;
    pos = next;
  }
  return pos;
}

std::size_t skip_non_space(std::string_view s, std::size_t pos) {
  while (pos < s.size()) {
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      char c = s[pos];
      if (c == ' ' || (c >= '\t' && c <= '\r')) break;
      ++pos;
      continue;
    }
    std::size_t next = pos;
    if (is_pattern_space(next_char(s, next))) break;
    pos = next;
  }
  return pos;
}

// "\s*$" (multi-line) after `pos`: the farthest end of the white space that
// follows which is the end of the text or a line break; none when the white
// space runs into text on the same line.
std::optional<std::size_t> close_at_line_end(std::string_view s, std::size_t pos) {
  std::size_t white_end = skip_space(s, pos);
  if (white_end == s.size()) return white_end;
  std::size_t last_break = s.substr(pos, white_end - pos).rfind('\n');
  if (last_break == std::string_view::npos) return std::nullopt;
  return pos + last_break;
}

struct LineAttempt {
  std::optional<std::size_t> end;  // end of the match
  std::size_t lead_end = 0;        // end of the white space the attempt began with
};

// "^\s*(>\s*\S+\s+·\s+\S+|[→✱⚙].*)\s*$" tried at the line start `start`. The
// pattern's runs can only be taken whole, so one forward pass decides it.
LineAttempt chatter_at(std::string_view s, std::size_t start) {
  LineAttempt attempt;
  std::size_t p = skip_space(s, start);
  attempt.lead_end = p;
  if (p == s.size()) return attempt;
  std::size_t after = p;
  char32_t first = next_char(s, after);
  if (first == U'>') {
    p = skip_space(s, after);
    std::size_t q = skip_non_space(s, p);
    if (q == p) return attempt;
    p = skip_space(s, q);
    if (p == q) return attempt;
    if (p == s.size()) return attempt;
    std::size_t dot_end = p;
    if (next_char(s, dot_end) != U'·') return attempt;
    p = skip_space(s, dot_end);
    if (p == dot_end) return attempt;
    q = skip_non_space(s, p);
    if (q == p) return attempt;
    attempt.end = close_at_line_end(s, q);
  } else if (first == U'→' || first == U'✱' || first == U'⚙') {
    std::size_t line_end = s.find('\n', after);
    attempt.end = close_at_line_end(s, line_end == std::string_view::npos ? s.size() : line_end);
  }
  return attempt;
}

// The first line start at or after `pos`.
std::size_t line_start_from(std::string_view s, std::size_t pos) {
  if (pos == 0 || pos > s.size() || s[pos - 1] == '\n') return pos;
  std::size_t nl = s.find('\n', pos);
  return nl == std::string_view::npos ? s.size() : nl + 1;
}

// "(?m)^\s*(>\s*\S+\s+·\s+\S+|[→✱⚙].*)\s*$", every match removed. An attempt
// that fails fails the same way from every line start inside its leading
// white space, so those are skipped and no character is looked at more than a
// few times.
void remove_chatter_lines(std::string& text) {
  const std::string_view s = text;
  Compactor out(text);
  std::size_t copied = 0;
  std::size_t start = 0;
  while (start < s.size()) {
    LineAttempt attempt = chatter_at(s, start);
    if (attempt.end) {
      out.keep(copied, start);
      copied = *attempt.end;
      start = line_start_from(s, copied);
    } else {
      if (attempt.lead_end >= s.size()) break;
      std::size_t nl = s.find('\n', attempt.lead_end);
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
  }
  out.finish(copied);
}

}  // namespace

std::string clean_answer(std::string output) {
  if (!is_valid_utf8(output)) output = utf8_lossy(output);
  remove_think_blocks(output);
  remove_terminal_escapes(output);
  remove_chatter_lines(output);
  std::string_view trimmed = trim(output);
  if (count_chars(trimmed) > kMaxAnswerChars) return take_chars(trimmed, kMaxAnswerChars - 1) + "…";
  return std::string(trimmed);
}

bool is_pass(std::string_view answer) {
  if (answer.empty()) return true;
  // What may follow the word: anything but a letter, a digit or a combining
  // mark (a decomposed "pasó" is "paso" and a combining accent).
  static const Regex pass_word(R"(\APASO(?![\p{L}\p{N}\p{M}]))");
  // Five characters decide it; their upper-case form is at least as long.
  return pass_word.matches_anywhere(to_upper(take_chars(answer, 5)));
}

std::uint64_t seq_number(std::string_view seq) {
  if (!seq.empty() && seq.front() == '+') seq.remove_prefix(1);
  if (seq.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : seq) {
    if (c < '0' || c > '9') return 0;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

std::string post_key(std::string_view alias, std::int64_t round, std::string_view seq) {
  std::string key(alias);
  key += "-r";
  key += std::to_string(round);
  key += "-s";
  key += std::to_string(seq_number(seq));
  return key;
}

}  // namespace tw
