#include "prompt/citation_scan.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "util/regex.h"

namespace tw {
namespace {

// The pattern the scanner stands for, held against it on random texts. The
// engine backtracks on long tokens, so it is only fit for short test texts.
const Regex& oracle_pattern() {
  static const Regex pattern(
      R"(([\w@.\-]+(?:[/\\][\w@.\-]+)+\.(?:ts|tsx|js|jsx|mjs|cjs|json|prisma|sql|md|py|rs|toml|yaml|yml|html|css|go|java|kt|cs))\b(?::(\d+)(?:-(\d+))?)?)");
  return pattern;
}

// "path|first|last" per citation, "-" for a missing line.
std::vector<std::string> described(std::string_view text, const std::vector<CitationMatch>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) {
    out.push_back(std::string(m.path.of(text)) + "|" +
                  (m.first_line ? std::string(m.first_line->of(text)) : "-") + "|" +
                  (m.last_line ? std::string(m.last_line->of(text)) : "-"));
  }
  return out;
}

std::vector<std::string> oracle(std::string_view text) {
  std::vector<std::string> out;
  for (const RegexMatch& m : oracle_pattern().find_all(text)) {
    out.push_back(std::string(m.group(text, 1)) + "|" +
                  (m.has_group(2) ? std::string(m.group(text, 2)) : "-") + "|" +
                  (m.has_group(3) ? std::string(m.group(text, 3)) : "-"));
  }
  return out;
}

std::vector<std::string> scanned(std::string_view text) {
  return described(text, scan_citations(text));
}

TEST(ScanCitations, FindsWhatThePatternFinds) {
  const struct {
    std::string text;
    std::vector<std::string> citations;
  } cases[] = {
      {"mira src/app.ts y web\\ui\\main.css:12.", {"src/app.ts|-|-", "web\\ui\\main.css|12|-"}},
      {"db/schema.prisma:40-75, a/b.tsx:7-", {"db/schema.prisma|40|75", "a/b.tsx|7|-"}},
      // The longest path: the most components, then the last dot that works.
      {"a/b.ts/c.md/d.txt", {"a/b.ts/c.md|-|-"}},
      {"a/b.ts.md.x", {"a/b.ts.md|-|-"}},
      {"a/b.tsx.d.ts-x", {"a/b.tsx.d.ts|-|-"}},
      // No path starts at a separator or crosses an empty component.
      {"C:/x/y.ts a//b/c.md", {"x/y.ts|-|-", "b/c.md|-|-"}},
      // An extension must end at a word boundary; ".cs" is no prefix of ".css".
      {"a/b.tsv a/b.css a/b.TS a/b.ts_ a/b.ts@x", {"a/b.css|-|-", "a/b.ts|-|-"}},
      // Digits of other scripts are line digits; lines end where digits end.
      {"a/b.ts:٣-٤x a/b.md:1-x", {"a/b.ts|٣|٤", "a/b.md|1|-"}},
      // After lines, the search goes on from there, inside the next token.
      {"a/b.ts:12/c/d.ts:3", {"a/b.ts|12|-", "c/d.ts|3|-"}},
      {"año/módulo_ñ/@scope/x-y.d.ts", {"año/módulo_ñ/@scope/x-y.d.ts|-|-"}},
      {"app.ts /a.ts a/.ts", {}},
      {"bad \xff a/b.ts", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scanned(c.text), c.citations) << c.text;
    EXPECT_EQ(oracle(c.text), c.citations) << c.text;
  }
}

TEST(ScanCitations, MatchesThePatternOnRandomTexts) {
  const std::vector<std::string> pieces = {
      "a",   "bc",  "é",   "_",    "9",  "٣", "中",  "/",   "\\",  ".",      "-",   "@",
      ":",   " ",   "\n",  ",",    "ts", "x", ".ts", "tsx", ".js", "json",   ".cs", "css",
      ".md", ".py", ".go", "java", "ja", "s", ":1",  "-2",  "😀",   "\u0301", "ƒ"};
  std::mt19937 rng(20261213);
  std::uniform_int_distribution<int> count(0, 30);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    for (int n = count(rng); n > 0; --n) text += pieces[pick(rng)];
    ASSERT_EQ(scanned(text), oracle(text)) << "input: " << text;
  }
}

}  // namespace
}  // namespace tw
