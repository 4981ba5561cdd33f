/*
 * Tests for the in-memory log store. A fake clock fixes the wall time, and payloads are built by
 * runner_log_payload or written as raw JSON. The tests check the 300-line cap, UTC stamps in any
 * time zone, clamping before 1970, which members count as text, when a line's own "at" is used,
 * refusal of non-JSON, and byte-exact tail lookups.
 */
#include "control/logs.h"

#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "runner/runner_events.h"
#include "support/fake_clock.h"

namespace tw {
namespace {

using namespace std::chrono;

std::string payload(const std::string& alias, const std::string& line) {
  // No "at" is passed here, so the stored stamp comes from the fake clock.
  return runner_log_payload({.alias = alias, .line = line, .level = LogLevel::info});
}

// 2026-12-13 at the given UTC time of day.
system_clock::time_point utc(int h, int m, int s) {
  return sys_days{year{2026} / 12 / 13} + hours(h) + minutes(m) + seconds(s);
}

class LogsTest : public ::testing::Test {
 protected:
  test::FakeClock clock;
  Logs logs{clock};
};

TEST_F(LogsTest, KeepsTheNewestThreeHundredLinesOldestFirst) {
  clock.set_wall(utc(7, 3, 9));
  for (int i = 1; i <= 1000; ++i) logs.record(payload("dev", std::to_string(i)));
  auto lines = logs.tail("dev", 1000);
  ASSERT_EQ(lines.size(), 300u);
  EXPECT_EQ(lines.front(), "07:03:09Z 701");
  EXPECT_EQ(lines.back(), "07:03:09Z 1000");
}

TEST_F(LogsTest, StampsTheUtcTimeOfDayWhateverTheTimeZone) {
  const char* old_tz = std::getenv("TZ");
  std::string saved = old_tz ? old_tz : "";
  // A zone far from UTC. If local time were used, the stamps would differ from 23:59:59Z.
  setenv("TZ", "Pacific/Kiritimati", 1);
  tzset();
  clock.set_wall(utc(23, 59, 59));
  logs.record(payload("dev", "before"));
  // One second later crosses midnight, so the second stamp wraps to 00:00:00Z.
  clock.advance(seconds(1));
  logs.record(payload("dev", "after"));
  // TZ is restored before the check so later tests see the original zone.
  if (old_tz)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  EXPECT_EQ(logs.tail("dev", 2), (std::vector<std::string>{"23:59:59Z before", "00:00:00Z after"}));
}

TEST_F(LogsTest, AClockBefore1970CountsAsMidnight) {
  // Five hours before the epoch gives negative seconds, which are clamped to 0, that is 00:00:00Z.
  clock.set_wall(system_clock::time_point{} - hours(5));
  logs.record(payload("dev", "x"));
  EXPECT_EQ(logs.tail("dev", 1), std::vector<std::string>{"00:00:00Z x"});
}

TEST_F(LogsTest, ReadsAliasAndLineOnlyWhenTheyAreTexts) {
  clock.set_wall(utc(12, 0, 0));
  struct Case {
    std::string payload;
    std::string alias;     // where the line lands
    std::string expected;  // the stored line
  };
  // A numeric alias counts as ""; a missing or array line stores the bare stamp; a top-level array
  // gives "" for both; a line break inside the line is stored as is.
  const Case cases[] = {
      {R"({"line":"sin alias","level":"info"})", "", "12:00:00Z sin alias"},
      {R"({"alias":5,"line":"alias numérico"})", "", "12:00:00Z alias numérico"},
      {R"({"alias":"dev","level":"ok"})", "dev", "12:00:00Z "},
      {R"({"alias":"dev","line":["no","text"]})", "dev", "12:00:00Z "},
      {R"([1,2])", "", "12:00:00Z "},
      {R"({"alias":"dev","line":"uno\ndos"})", "dev", "12:00:00Z uno\ndos"},
  };
  for (const auto& c : cases) {
    logs.record(c.payload);
    auto lines = logs.tail(c.alias, 1);
    ASSERT_EQ(lines.size(), 1u) << c.payload;
    EXPECT_EQ(lines[0], c.expected) << c.payload;
  }
  // Three cases land under "dev" and three under "".
  EXPECT_EQ(logs.tail("dev", 300).size(), 3u);
  EXPECT_EQ(logs.tail("", 300).size(), 3u);
}

// A line that carries the time it was said keeps that time, which the window
// shows too; an "at" of any other form is not a time, and the clock's is used.
TEST_F(LogsTest, StampsALineWithTheTimeItCarries) {
  clock.set_wall(utc(12, 0, 0));
  struct Case {
    const char* at;
    const char* stored;
  };
  // Only the exact form digits-T-time-Z is taken. A missing Z, a space for T, fractional seconds
  // or a word falls back to the clock's 12:00:00Z.
  const Case cases[] = {
      {"2026-12-13T07:03:09Z", "07:03:09Z dicho antes"},
      {"2026-12-13T07:03:09", "12:00:00Z dicho antes"},
      {"2026-12-13 07:03:09Z", "12:00:00Z dicho antes"},
      {"2026-12-13T07:03:09.5Z", "12:00:00Z dicho antes"},
      {"ayer", "12:00:00Z dicho antes"},
  };
  for (const Case& c : cases) {
    logs.record(runner_log_payload({.alias = "dev", .line = "dicho antes"}, c.at));
    EXPECT_EQ(logs.tail("dev", 1), std::vector<std::string>{c.stored}) << c.at;
  }
  // A numeric "at" is not text, so the clock's time is used.
  logs.record(R"({"alias":"dev","line":"dicho antes","at":5})");
  EXPECT_EQ(logs.tail("dev", 1), std::vector<std::string>{"12:00:00Z dicho antes"});
}

TEST_F(LogsTest, IgnoresTextThatIsNotJson) {
  // Empty text, an unclosed brace, plain text, trailing text after an object, and a valid object
  // followed by a zero byte (32 bytes in all) must each store nothing.
  for (std::string_view text :
       {std::string_view(""), std::string_view("{"), std::string_view("dev: hola"),
        std::string_view("{\"alias\":\"dev\"} trailing"),
        std::string_view("{\"alias\":\"dev\",\"line\":\"x\"}\0 junk", 32)})
    logs.record(text);
  EXPECT_TRUE(logs.tail("", 300).empty());
  EXPECT_TRUE(logs.tail("dev", 300).empty());
}

TEST_F(LogsTest, TailCountsAndAliasesCompareByteForByte) {
  clock.set_wall(utc(1, 2, 3));
  for (const char* line : {"a", "b", "c"}) logs.record(payload("dev", line));
  logs.record(payload("Dev", "upper"));
  // n = 0 gives nothing, even though "dev" holds three lines.
  EXPECT_TRUE(logs.tail("dev", 0).empty());
  EXPECT_EQ(logs.tail("dev", 2), (std::vector<std::string>{"01:02:03Z b", "01:02:03Z c"}));
  EXPECT_EQ(logs.tail("dev", 50).size(), 3u);
  EXPECT_EQ(logs.tail("Dev", 50), std::vector<std::string>{"01:02:03Z upper"});
  // Lookups compare bytes exactly: changing case or adding a leading blank finds no alias.
  EXPECT_TRUE(logs.tail("DEV", 50).empty());
  EXPECT_TRUE(logs.tail(" dev", 50).empty());
  EXPECT_TRUE(logs.tail("never", 50).empty());
}

}  // namespace
}  // namespace tw
