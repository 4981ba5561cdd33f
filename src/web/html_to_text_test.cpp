/*
 * Holds html_to_text and each of its steps against the regular expressions they stand for. Fixed
 * examples run through both the scanners and an oracle built from those expressions. Random texts
 * built from corner-case pieces are then compared step by step and for the whole conversion.
 * Further tests cover hostile pages, lossy reading of invalid UTF-8, and the engine's \s class
 * that the line-break scanner relies on.
 */
#include "web/html_to_text.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "util/regex.h"
#include "util/utf8.h"

namespace tw {
namespace {

// The regular expressions that the scanners stand for: the oracle they are held against.
const Regex& hidden_blocks_pattern() {
  // (?i) makes every alternative case-insensitive and (?s) lets .*? cross line breaks. The lazy
  // .*? takes the nearest closing after the opening, which is what the scanner must reproduce.
  static const Regex pattern(
      R"((?is)<script\b.*?</script\s*>|<style\b.*?</style\s*>|<noscript\b.*?</noscript\s*>|<svg\b.*?</svg\s*>|<head\b.*?</head\s*>|<template\b.*?</template\s*>|<!--.*?-->)");
  return pattern;
}
const Regex& line_break_tags_pattern() {
  // \b after the name rejects "link" for "li" and "/pre" for "/p". [^>]* then runs to the first
  // '>', across line breaks.
  static const Regex pattern(
      R"((?i)<\s*(br|/p|/div|/li|/tr|/h[1-6]|/section|/article|li|h[1-6])\b[^>]*>)");
  return pattern;
}
const Regex& any_tag_pattern() {
  // A tag runs from '<' to the first '>' after it. A '<' with no later '>' is left in place.
  static const Regex pattern(R"((?s)<[^>]*>)");
  return pattern;
}
const Regex& space_run_pattern() {
  static const Regex pattern(R"([ \t\r\f]+)");
  return pattern;
}
const Regex& newline_run_pattern() {
  // Takes the whole white-space run around a line break, including Unicode spaces such as U+00A0
  // that the space-run step leaves.
  static const Regex pattern(R"(\s*\n\s*)");
  return pattern;
}

// Decodes each entity over the whole text before the next, so later entities see what earlier ones
// produced. For example, "&amp;lt;" becomes "&lt;" at the &amp; pass and "<" at the &lt; pass.
std::string oracle_entities(std::string text) {
  const std::pair<std::string, std::string> entities[] = {{"&nbsp;", " "},  {"&amp;", "&"},
                                                          {"&lt;", "<"},    {"&gt;", ">"},
                                                          {"&quot;", "\""}, {"&#39;", "'"}};
  for (const auto& [entity, replacement] : entities) {
    std::string out;
    std::size_t copied = 0;
    for (std::size_t at = text.find(entity); at != std::string::npos;
         at = text.find(entity, copied)) {
      out += text.substr(copied, at - copied) + replacement;
      copied = at + entity.size();
    }
    text = out + text.substr(copied);
  }
  return text;
}

// The same step order as html_to_text, with the trim between space collapsing and line-break
// collapsing.
std::string oracle_html_to_text(std::string_view html) {
  std::string text = hidden_blocks_pattern().replace_all(html, " ");
  text = line_break_tags_pattern().replace_all(text, "\n");
  text = any_tag_pattern().replace_all(text, " ");
  text = oracle_entities(text);
  text = space_run_pattern().replace_all(text, " ");
  text = std::string(trim(text));
  return newline_run_pattern().replace_all(text, "\n");
}

TEST(HtmlToText, Examples) {
  struct Case {
    std::string html;
    std::string text;
  };
  // "<script>sin cierre" has no closing, so only the tag step removes "<script>". "<script sin
  // cierre" has no '>' at all and passes unchanged. Entities outside the list, such as &eacute;,
  // stay as written.
  const Case cases[] = {
      {"<p>a&amp;lt;b</p>", "a<b"},
      {"x&nbsp;&nbsp; y", "x y"},
      {"<ul><li>uno</li><li>dos</li></ul>", "uno\ndos"},
      {"<head><title>t</title></head><body>cuerpo</body>", "cuerpo"},
      {"&eacute; &#x27;", "&eacute; &#x27;"},
      {"<script>var a = '<p>';</script>hola<style>p{}</style>", "hola"},
      {"<SCRIPT type=x>a</Script >b", "b"},
      {"antes<!-- oculto -->después", "antes después"},
      {"<h1>Título</h1><p>uno</p>\n\n\n<p>dos</p>", "Título\nuno\ndos"},
      {"a<br/>b<BR>c", "a\nb\nc"},
      {"  \n <b>negrita</b>\t\t y \r\n  ", "negrita y"},
      {"<script>sin cierre", "sin cierre"},
      {"<script sin cierre", "<script sin cierre"},
      {"a <link rel=x> b", "a b"},
      {"<table><tr><td>1</td><td>2</td></tr><tr><td>3</td></tr></table>", "1 2\n3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(html_to_text(c.html), c.text) << c.html;
    // The oracle runs on each example too, so an expectation that matches only the scanner fails.
    EXPECT_EQ(oracle_html_to_text(c.html), c.text) << c.html;
  }
}

// Random texts built from pieces that exercise each pattern's corners.
std::string random_text(std::mt19937& rng, const std::vector<std::string>& pieces, int max_pieces) {
  // Between zero and max_pieces pieces, so the empty text is among the inputs. `pieces` must not
  // be empty.
  std::uniform_int_distribution<int> count(0, max_pieces);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::string text;
  for (int n = count(rng); n > 0; --n) text += pieces[pick(rng)];
  return text;
}

void expect_same_as_oracle(const std::function<std::string(std::string_view)>& scanner,
                           const std::function<std::string(std::string_view)>& oracle,
                           const std::vector<std::string>& pieces, unsigned seed) {
  std::mt19937 rng(seed);
  // 3000 texts per seed. ASSERT_EQ stops at the first mismatch and prints the input that caused
  // it.
  for (int i = 0; i < 3000; ++i) {
    std::string text = random_text(rng, pieces, 24);
    ASSERT_EQ(scanner(text), oracle(text)) << "input: " << text;
  }
}

TEST(HtmlToText, HiddenBlocksMatchThePattern) {
  const std::vector<std::string> pieces = {"<script",
                                           "<SCRIPT",
                                           "<\u017Fcript",
                                           "</script",
                                           "</\u017FCRIPT",
                                           "<scripts",
                                           "<script_",
                                           "<script\u00F1",
                                           "<script\u0661",
                                           "<style",
                                           "</style",
                                           "<noscript",
                                           "</noscript",
                                           "<svg",
                                           "</svg",
                                           "<head",
                                           "<header",
                                           "</head",
                                           "<template",
                                           "</template",
                                           "<!--",
                                           "-->",
                                           "<!-->",
                                           ">",
                                           " ",
                                           "\n",
                                           "\u00A0",
                                           "\u180E",
                                           "x",
                                           "\u00E9",
                                           "<",
                                           "/",
                                           "-",
                                           "!",
                                           "t"};
  expect_same_as_oracle(
      html_steps::remove_hidden_blocks,
      [](std::string_view t) { return hidden_blocks_pattern().replace_all(t, " "); }, pieces, 1);
}

TEST(HtmlToText, LineBreakTagsMatchThePattern) {
  const std::vector<std::string> pieces = {
      "<",        "< ",  "<\u3000", "<\n",  "br",  "BR",    "/p", "/P",       "/pre",
      "/div",     "/li", "/tr",     "/h1",  "/H6", "/h7",   "h0", "/section", "/\u017Fection",
      "/article", "li",  "LI",      "link", "h2",  "h",     ">",  " ",        "x",
      "\u00F1",   "_",   "/",       "\n",   "1",   "\u212A"};
  expect_same_as_oracle(
      html_steps::mark_line_breaks,
      [](std::string_view t) { return line_break_tags_pattern().replace_all(t, "\n"); }, pieces, 2);
}

TEST(HtmlToText, TagsMatchThePattern) {
  // Unclosed '<' and bare '>' test that a tag needs a '>' after its '<' and stops at the first
  // one.
  const std::vector<std::string> pieces = {"<", ">", "a", " ", "\n", "\u00E9", "<b>", "</"};
  expect_same_as_oracle(
      html_steps::remove_tags,
      [](std::string_view t) { return any_tag_pattern().replace_all(t, " "); }, pieces, 3);
}

TEST(HtmlToText, EntitiesAndSpacesMatchThePatterns) {
  // Fragments such as "&" followed by "amp;" form entities across piece boundaries, and "&amp;"
  // followed by "lt;" tests decoding in order.
  const std::vector<std::string> entity_pieces = {
      "&nbsp;", "&amp;", "&lt;", "&gt;", "&quot;", "&#39;", "&", "amp;", "lt;", "nbsp;", "x", ";"};
  expect_same_as_oracle(
      html_steps::decode_entities,
      [](std::string_view t) { return oracle_entities(std::string(t)); }, entity_pieces, 4);
  // \n and \v are outside the space-run class and must pass unchanged, as must U+00A0.
  const std::vector<std::string> space_pieces = {" ", "\t", "\r", "\f", "\n", "\v", "a", "\u00A0"};
  expect_same_as_oracle(
      html_steps::collapse_spaces,
      [](std::string_view t) { return space_run_pattern().replace_all(t, " "); }, space_pieces, 5);
}

TEST(HtmlToText, LineBreakRunsMatchThePattern) {
  // U+200B is not White_Space and must break a run. U+180E must join one, as the engine counts it.
  const std::vector<std::string> pieces = {" ",      "\n",     "\t",     "\r",     "\v",
                                           "\f",     "\u00A0", "\u180E", "\u3000", "\u2028",
                                           "\u0085", "\u200B", "a",      "\u00E9"};
  expect_same_as_oracle(
      html_steps::collapse_line_breaks,
      [](std::string_view t) { return newline_run_pattern().replace_all(t, "\n"); }, pieces, 6);
}

TEST(HtmlToText, WholeConversionMatchesThePatterns) {
  const std::vector<std::string> pieces = {"<p>",
                                           "</p>",
                                           "<li>",
                                           "</li>",
                                           "<br>",
                                           "<div class=\"x\">",
                                           "</div >",
                                           "<h2>",
                                           "</H2>",
                                           "<script>",
                                           "</script>",
                                           "<!--",
                                           "-->",
                                           "<style>",
                                           "</style>",
                                           "&amp;",
                                           "&lt;",
                                           "&nbsp;",
                                           " ",
                                           "\n",
                                           "\t",
                                           "\u00A0",
                                           "texto",
                                           "ñandú",
                                           "<",
                                           ">",
                                           "<a href='/x'>",
                                           "</a>",
                                           "<svg><path/></svg>"};
  // The whole conversion is checked, including the trim and the steps' interplay across buffers.
  expect_same_as_oracle(html_to_text, oracle_html_to_text, pieces, 7);
}

TEST(HtmlToText, HostilePagesKeepTheirMeaning) {
  // Nothing closes, so nothing is removed; only the white-space steps apply.
  std::string unclosed;
  for (int i = 0; i < 20000; ++i) unclosed += "<script";
  EXPECT_EQ(html_to_text(unclosed), unclosed);

  std::string spaces = "a" + std::string(100000, ' ') + "b";
  // The 100000 ASCII spaces fold into one in the space-run step, before the line-break step.
  EXPECT_EQ(html_to_text(spaces), "a b");
  std::string wide_spaces = "a";
  // 50000 no-break spaces survive the space-run step. The line-break step must fold them with the
  // newline into one line break.
  for (int i = 0; i < 50000; ++i) wide_spaces += "\u00A0";
  wide_spaces += "\nb";
  EXPECT_EQ(html_to_text(wide_spaces), "a\nb");
}

TEST(HtmlToText, InvalidUtf8IsReadLossily) {
  // The byte 0xE9 has no continuation bytes after it, so the lossy copy replaces it with U+FFFD
  // before the steps run.
  EXPECT_EQ(html_to_text("<p>caf\xE9</p>"), "caf\uFFFD");
}

TEST(HtmlToText, PatternSpaceIsUnicodeWhiteSpace) {
  // \s of the engine: White_Space and U+180E. The scanners rely on this.
  Regex space(R"(\A\s\z)");
  // Every code point below U+3100 is checked. Surrogates are skipped because they have no UTF-8
  // form. The range reaches every lead byte the line-break scanner treats as possible space.
  for (char32_t cp = 0; cp < 0x3100; ++cp) {
    if (cp >= 0xD800 && cp < 0xE000) continue;
    std::string text;
    append_utf8(text, cp);
    bool expected = space.matches_anywhere(text);
    std::string html = "a" + text + "\nb";
    // A code point counts as space exactly when the line-break step folds it with the newline into
    // one line break.
    bool collapsed = html_steps::collapse_line_breaks(html) == "a\nb";
    ASSERT_EQ(collapsed, expected) << "U+" << std::hex << static_cast<unsigned>(cp);
  }
}

}  // namespace
}  // namespace tw
