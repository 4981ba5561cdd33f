/*
 * Checks utc_time_text against fixed moments: an ordinary time, a leap-day moment whose
 * milliseconds must be cut off, the epoch itself, and a moment before the epoch that is written as
 * the epoch.
 */
#include "util/utc_time.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

using namespace std::chrono;

TEST(UtcTimeText, WritesTheUtcDateAndTimeToTheSecond) {
  struct Case {
    system_clock::time_point moment;
    const char* text;
  };
  const Case cases[] = {
      {sys_days{year{2026} / 12 / 13} + hours(7) + minutes(3) + seconds(9), "2026-12-13T07:03:09Z"},
      // The fraction is dropped, never rounded up into the next second.
      {sys_days{year{2024} / 2 / 29} + hours(23) + minutes(59) + seconds(59) + milliseconds(999),
       "2024-02-29T23:59:59Z"},
      {system_clock::time_point{}, "1970-01-01T00:00:00Z"},
      {system_clock::time_point{} - hours(5), "1970-01-01T00:00:00Z"},
  };
  // EXPECT_EQ keeps going after a mismatch, so one failing case still lets the others report.
  for (const Case& c : cases) EXPECT_EQ(utc_time_text(c.moment), c.text);
}

}  // namespace
}  // namespace tw
