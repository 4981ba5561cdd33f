#include "prompt/citation_scan.h"

#include <array>

#include "util/regex.h"
#include "util/utf8.h"

namespace tw {
namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

constexpr std::array<std::string_view, 21> kExtensions = {
    "ts", "tsx",  "js",   "jsx", "mjs",  "cjs", "json", "prisma", "sql", "md", "py",
    "rs", "toml", "yaml", "yml", "html", "css", "go",   "java",   "kt",  "cs"};

// Stretches of the characters a path can hold (Unicode letters and digits, "_",
// "@", ".", "-") and its separators. Every citation's path lies inside one;
// the character classes are the pattern engine's own, so they follow its
// Unicode tables. One possessive run has nothing to backtrack into.
const Regex& path_run_pattern() {
  static const Regex pattern(R"([\w@.\-/\\]++)");
  return pattern;
}

// A decimal digit of any script, as the pattern engine's tables say.
const Regex& digit_pattern() {
  static const Regex pattern(R"(\d)");
  return pattern;
}

// The end of the digits starting at `pos` of valid UTF-8 `text` (`pos` when
// there are none). Only the one character is handed to the engine, so the
// cost stays with the digits.
std::size_t digits_end(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      if (byte < '0' || byte > '9') break;
      ++pos;
      continue;
    }
    std::size_t next = pos;
    next_char(text, next);
    if (!digit_pattern().matches_anywhere(text.substr(pos, next - pos))) break;
    pos = next;
  }
  return pos;
}

// ":LINE" or ":LINE-LINE" at `pos`, the longest there is, into `match`; the
// end of what was taken.
std::size_t take_lines(std::string_view text, std::size_t pos, CitationMatch& match) {
  if (pos >= text.size() || text[pos] != ':') return pos;
  std::size_t first_end = digits_end(text, pos + 1);
  if (first_end == pos + 1) return pos;
  match.first_line = CitationMatch::Span{pos + 1, first_end};
  if (first_end >= text.size() || text[first_end] != '-') return first_end;
  std::size_t last_end = digits_end(text, first_end + 1);
  if (last_end == first_end + 1) return first_end;
  match.last_line = CitationMatch::Span{first_end + 1, last_end};
  return last_end;
}

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

// Inside a run every character is a word character but these: "@", ".", "-"
// and the separators (all ASCII, so a byte test is enough).
bool is_word_in_run(char c) {
  return c != '@' && c != '.' && c != '-' && !is_separator(c);
}

// A path component: the bytes between two separators of a run (possibly none).
struct Component {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool empty() const { return begin == end; }
};

// Where ".EXT" starting at `dot` ends, when a known extension follows the dot
// and a word boundary follows the extension; kNone otherwise. At most one
// extension can qualify: of two that both match, the shorter is followed by a
// letter.
std::size_t extension_end(std::string_view run, std::size_t dot, std::size_t component_end) {
  for (std::string_view ext : kExtensions) {
    std::size_t end = dot + 1 + ext.size();
    if (end > component_end || run.substr(dot + 1, ext.size()) != ext) continue;
    if (end < component_end && is_word_in_run(run[end])) continue;
    return end;
  }
  return kNone;
}

// The end of the longest stretch of `c` that is a non-empty name followed by
// ".EXT" and a word boundary; kNone when there is none.
std::size_t last_component_end(std::string_view run, const Component& c) {
  for (std::size_t dot = c.end; dot-- > c.begin + 1;) {
    if (run[dot] != '.') continue;
    if (std::size_t end = extension_end(run, dot, c.end); end != kNone) return end;
  }
  return kNone;
}

// The citations whose path lies in `run` (at `offset` in the text) and starts
// at or after `resume`, appended to `out`; `resume` moves past each one. A path starting in
// component i takes the rest of it, then whole components up to a last one, k > i, that ends in an
// extension; the engine tries the most components first, and within the last the longest stretch,
// so k is the farthest reachable without an empty component between.
void scan_run(std::string_view text, std::size_t offset, std::string_view run, std::size_t& resume,
              std::vector<CitationMatch>& out) {
  std::vector<Component> components;
  std::size_t begin = 0;
  for (std::size_t i = 0; i <= run.size(); ++i) {
    if (i == run.size() || is_separator(run[i])) {
      components.push_back({begin, i});
      begin = i + 1;
    }
  }
  const std::size_t n = components.size();
  std::vector<std::size_t> ends(n);
  for (std::size_t i = 0; i < n; ++i) ends[i] = last_component_end(run, components[i]);
  // farthest[i]: the last component k >= i that ends in an extension with no
  // empty component in i..k; kNone when there is none.
  std::vector<std::size_t> farthest(n + 1, kNone);
  for (std::size_t i = n; i-- > 0;) {
    if (components[i].empty()) continue;
    farthest[i] = farthest[i + 1] != kNone ? farthest[i + 1] : (ends[i] != kNone ? i : kNone);
  }

  for (std::size_t i = 0; i + 1 < n; ++i) {
    std::size_t start = std::max(resume, offset + components[i].begin) - offset;
    if (start >= components[i].end || farthest[i + 1] == kNone) continue;
    std::size_t k = farthest[i + 1];
    CitationMatch match;
    match.path = {offset + start, offset + ends[k]};
    // Lines can only follow a path that ends the run: ":" is not a path character.
    resume = take_lines(text, match.path.end, match);
    out.push_back(match);
    // The rest of component k may start the next citation.
    i = k - 1;
  }
}

}  // namespace

std::vector<CitationMatch> scan_citations(std::string_view text) {
  std::vector<CitationMatch> out;
  // Line digits are path characters too, so the citation before may end
  // inside the next run.
  std::size_t resume = 0;
  for (const RegexMatch& run : path_run_pattern().find_all(text)) {
    if (run.end() <= resume) continue;
    scan_run(text, run.begin(), text.substr(run.begin(), run.end() - run.begin()), resume, out);
  }
  return out;
}

}  // namespace tw
