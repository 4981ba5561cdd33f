#include "desktop/web_memory_pressure.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

// The window's choice, read back from the settings WebKit is given: the
// shares in the order WebKit needs them, a limit that leaves the busy board
// room, and never a size at which the process would be ended.
TEST(WebMemoryPressure, TheWindowsSettingsAreWhatWebKitIsGiven) {
  const WebMemoryPressure chosen = window_memory_pressure();
  WebKitMemoryPressureSettings* settings = memory_pressure_settings(chosen);
  EXPECT_EQ(webkit_memory_pressure_settings_get_memory_limit(settings), chosen.limit_mb);
  EXPECT_DOUBLE_EQ(webkit_memory_pressure_settings_get_conservative_threshold(settings),
                   chosen.conservative);
  EXPECT_DOUBLE_EQ(webkit_memory_pressure_settings_get_strict_threshold(settings), chosen.strict);
  EXPECT_DOUBLE_EQ(webkit_memory_pressure_settings_get_poll_interval(settings),
                   chosen.poll_seconds);
  EXPECT_EQ(webkit_memory_pressure_settings_get_kill_threshold(settings), 0.0)
      << "the web process must never be ended for its size";
  webkit_memory_pressure_settings_free(settings);
}

// WebKit ignores a share that is not below the strict one, or not within
// (0, 1): each case's shares must all reach it, whatever order they differ in.
TEST(WebMemoryPressure, SharesReachWebKitWhicheverWayTheyMove) {
  struct Case {
    const char* what;
    WebMemoryPressure pressure;
  };
  const Case cases[] = {
      {"both below WebKit's defaults",
       {.limit_mb = 64, .conservative = 0.1, .strict = 0.2, .poll_seconds = 1}},
      {"both above WebKit's defaults",
       {.limit_mb = 900, .conservative = 0.7, .strict = 0.9, .poll_seconds = 5}},
      {"around WebKit's defaults",
       {.limit_mb = 300, .conservative = 0.2, .strict = 0.8, .poll_seconds = 10}},
  };
  for (const Case& c : cases) {
    WebKitMemoryPressureSettings* settings = memory_pressure_settings(c.pressure);
    EXPECT_EQ(webkit_memory_pressure_settings_get_memory_limit(settings), c.pressure.limit_mb)
        << c.what;
    EXPECT_DOUBLE_EQ(webkit_memory_pressure_settings_get_conservative_threshold(settings),
                     c.pressure.conservative)
        << c.what;
    EXPECT_DOUBLE_EQ(webkit_memory_pressure_settings_get_strict_threshold(settings),
                     c.pressure.strict)
        << c.what;
    EXPECT_DOUBLE_EQ(webkit_memory_pressure_settings_get_poll_interval(settings),
                     c.pressure.poll_seconds)
        << c.what;
    webkit_memory_pressure_settings_free(settings);
  }
}

}  // namespace
}  // namespace tw
