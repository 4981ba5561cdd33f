// Finds citations of relative source paths in message text ("src/app.ts",
// "web\ui\main.css:12", "db/schema.prisma:40-75") in time linear in the text.
// A citation is a path of two or more components of letters, digits, "_", "@",
// "." and "-" joined by "/" or "\", whose last component ends in a known
// source extension followed by a word boundary, then optionally ":LINE" or
// ":LINE-LINE". Each citation is the leftmost, then longest, such stretch after
// the previous one, as a backtracking pattern engine would find it; unlike one,
// a long token such as "a/a/a/…/a" costs one pass, not a pass per start.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace tw {

struct CitationMatch {
  struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::string_view of(std::string_view text) const { return text.substr(begin, end - begin); }
  };
  Span path;
  std::optional<Span> first_line;  // digits as written, any script's
  std::optional<Span> last_line;
};

// Every citation in valid UTF-8 `text`, left to right; none in invalid text.
std::vector<CitationMatch> scan_citations(std::string_view text);

}  // namespace tw
