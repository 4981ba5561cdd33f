/*
 * Tests the Regex wrapper on Unicode-aware classes and the three flags, capture groups in find_all
 * and replace_all, invalid UTF-8, full matches across alternatives, compile errors, the
 * backtracking limit, and one static pattern shared by eight threads.
 */
#include "util/regex.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tw {
namespace {

TEST(Regex, UnicodeClassesAndFlags) {
  Regex word(R"(\w+)");
  // "¡" is not a word character, so the match starts after it, and group offsets index the same
  // byte string.
  auto m = word.search("¡ñandú!");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group("¡ñandú!", 0), "ñandú");

  Regex caseless("paso", {.caseless = true});
  EXPECT_TRUE(caseless.matches_anywhere("PASO."));
  Regex lines("^b$", {.multiline = true});
  EXPECT_TRUE(lines.matches_anywhere("a\nb\nc"));
  Regex dots("a.b", {.dotall = true});
  EXPECT_TRUE(dots.matches_anywhere("a\nb"));
  EXPECT_FALSE(Regex("a.b").matches_anywhere("a\nb"));
}

TEST(Regex, GroupsFindAllAndReplace) {
  Regex at(R"(@([a-z0-9-]+)(!)?)");
  std::string text = "hola @ana y @bob!";
  auto all = at.find_all(text);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].group(text, 1), "ana");
  EXPECT_FALSE(all[0].has_group(2));
  EXPECT_EQ(all[1].group(text, 2), "!");
  EXPECT_EQ(at.replace_all(text, "X"), "hola X y X");
  // x* matches empty at each of the four character boundaries; the step after an empty match skips
  // both bytes of ñ.
  EXPECT_EQ(Regex("x*").replace_all("añb", "-"), "-a-ñ-b-");
}

TEST(Regex, InvalidUtf8NeverMatches) {
  Regex digits(R"(\d)");
  // One invalid byte makes the whole subject fail, so even the 1 before it is not found.
  EXPECT_TRUE(digits.find_all("1 2 \xff 3").empty());
  EXPECT_FALSE(digits.search("1\xc3"));
  EXPECT_EQ(digits.find_all("1 2 ñ 3").size(), 3u);
}

TEST(Regex, FullMatchConsidersEveryAlternative) {
  Regex alias("[a-z0-9][a-z0-9-]{0,39}");
  EXPECT_TRUE(alias.full_match("ab-"));
  EXPECT_FALSE(alias.full_match("Ab"));
  // The leftmost match is "a", which is shorter than the subject; the anchored retry finds "ab".
  EXPECT_TRUE(Regex("a|ab").full_match("ab"));
}

TEST(Regex, CompileErrorsAreReported) {
  auto r = Regex::compile("(");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("offset"), std::string::npos);
}

TEST(Regex, CatastrophicBacktrackingCountsAsNoMatch) {
  // On 40 a's followed by ! this pattern backtracks exponentially, and hitting the match limit
  // counts as no match.
  Regex evil("(a+)+$");
  std::string subject(40, 'a');
  subject += "!";
  EXPECT_FALSE(evil.matches_anywhere(subject));
}

TEST(Regex, OnePatternServesManyThreads) {
  static const Regex digits(R"(\d+)");
  std::vector<std::thread> threads;
  std::atomic<int> found{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i)
        if (digits.search("abc " + std::to_string(i))) ++found;
    });
  for (auto& t : threads) t.join();
  // Each of 8 threads runs 200 searches whose subjects all contain digits, giving 1600.
  EXPECT_EQ(found.load(), 1600);
}

}  // namespace
}  // namespace tw
