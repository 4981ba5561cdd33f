#include "util/utf8.h"

#include <gtest/gtest.h>

#include "support/turkish_locale.h"
#include "util/case_tables.h"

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

struct CaseCase {
  std::string text, lower, upper;
};

// Full mappings (one character to several), characters of every UTF-8 length,
// and the letters Turkish maps differently: none of them depends on the locale.
const CaseCase kCaseCases[] = {
    {"Agent-1", "agent-1", "AGENT-1"},
    {"Revisor-IA", "revisor-ia", "REVISOR-IA"},
    {"ÑANDÚ Ärger", "ñandú ärger", "ÑANDÚ ÄRGER"},
    {"ı i İ I", "ı i i\u0307 i", "I I İ I"},
    {"Straße ﬁn", "straße ﬁn", "STRASSE FIN"},
    {"ΐ", "ΐ", "\u0399\u0308\u0301"},
    // No context rules either: a final capital sigma lower-cases like any other.
    {"ΣΑΣ", "σασ", "ΣΑΣ"},
    {"ǅ", "ǆ", "Ǆ"},
    {"𐐀𐐨", "𐐨𐐨", "𐐀𐐀"},
    {"ẞ", "ß", "ẞ"},
    {"Ω K Å", "ω k å", "Ω K Å"},  // the Ohm, Kelvin and Ångström signs
    {"", "", ""},
    {"1-2 😀 中文", "1-2 😀 中文", "1-2 😀 中文"},
};

TEST(Utf8, FullUnicodeCaseMapping) {
  for (const auto& c : kCaseCases) {
    EXPECT_EQ(to_lower(c.text), c.lower) << c.text;
    EXPECT_EQ(to_upper(c.text), c.upper) << c.text;
  }
}

TEST(Utf8, CaseMappingIgnoresATurkishLocale) {
  test::TurkishLocale turkish;
  ASSERT_TRUE(turkish.active()) << "tr_TR.UTF-8 could not be built or set";
  for (const auto& c : kCaseCases) {
    EXPECT_EQ(to_lower(c.text), c.lower) << c.text;
    EXPECT_EQ(to_upper(c.text), c.upper) << c.text;
  }
}

TEST(Utf8, CaseTablesAreSortedForLookup) {
  for (auto table : {lower_mappings(), upper_mappings()}) {
    ASSERT_FALSE(table.empty());
    for (std::size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1].from, table[i].from);
  }
}

}  // namespace
}  // namespace tw
