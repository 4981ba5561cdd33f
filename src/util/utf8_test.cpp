#include "util/utf8.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(Utf8, TakeCharsCountsScalarValues) {
  struct Case {
    std::string text;
    std::size_t n;
    std::string expected;
  } cases[] = {
      {"hola", 2, "ho"},    {"ñandú", 3, "ñan"}, {"😀😀x", 1, "😀"},
      {"abc", 10, "abc"},   {"", 3, ""},         {"añ", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(take_chars(c.text, c.n), c.expected) << c.text;
}

TEST(Utf8, TrimUsesUnicodeWhiteSpace) {
  EXPECT_EQ(trim(" \t\n\r\v\f x y \u00a0\u3000\u2028"), "x y");
  EXPECT_EQ(trim("\u200bx"), "\u200bx");  // zero width space is not White_Space
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim_start("  a "), "a ");
  EXPECT_EQ(trim_end("  a \u0085"), "  a");
}

TEST(Utf8, Validity) {
  EXPECT_TRUE(is_valid_utf8("ñandú 😀"));
  for (std::string bad : {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "a\x80"})
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
}

TEST(Utf8, LossyDecodingReplacesEachIllFormedRun) {
  EXPECT_EQ(utf8_lossy("a\xffz"), "a\uFFFDz");
  EXPECT_EQ(utf8_lossy("\xe2\x82"), "\uFFFD");          // truncated sequence: one replacement
  EXPECT_EQ(utf8_lossy("\xc0\xaf"), "\uFFFD\uFFFD");    // overlong: two
  EXPECT_EQ(utf8_lossy("ok ñ"), "ok ñ");
}

TEST(Utf8, FullUnicodeLowerCase) {
  EXPECT_EQ(to_lower("ÑANDÚ Ärger ΣΑΣ"), "ñandú ärger σας");
  EXPECT_EQ(to_lower("Agent-1"), "agent-1");
}

}  // namespace
}  // namespace tw
