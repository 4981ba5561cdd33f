/*
 * Formats a system_clock moment as UTC text such as 1970-01-01T00:00:01Z, with whole seconds only.
 */
#include "util/utc_time.h"

#include <algorithm>
#include <cstdio>

namespace tw {

std::string utc_time_text(std::chrono::system_clock::time_point moment) {
  using namespace std::chrono;
  // Fractions are floored away and moments before the epoch are clamped to it, so 1.9 s after the
  // epoch gives 00:00:01.
  const sys_seconds whole = std::max(floor<seconds>(moment), sys_seconds{});
  const sys_days day = floor<days>(whole);
  const year_month_day date(day);
  const hh_mm_ss time(whole - day);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

}  // namespace tw
