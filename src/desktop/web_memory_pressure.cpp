#include "desktop/web_memory_pressure.h"

namespace tw {

// Measured on the release build under Xvfb. The footprint WebKit weighs is
// the private dirty memory of the web process's anonymous mappings (its heap
// and stacks included, the written pages of its libraries' files not): about
// 18 MB less than the process's RssAnon. The board with ten busy agents
// weighs about 27 MB a minute after it shows; with nothing given back it then
// grows by about 0.2 MB a minute for hours (42 MB after 10 minutes: RssAnon
// 45 -> 60 MB), in what the engine keeps of the board's passes: caches it can
// make again and free pages its allocators hold. Released in full at every
// poll, the same board stays at about 30 MB (RssAnon 47-48 MB). The idle
// window (the shell page, not linked) weighs about 10 MB (RssAnon 28 MB).
// So the caches are dropped above 30 MB, where only a board that has been at
// work for a while gets, and everything freeable goes above 33 MB: the busy
// board then stays within a few megabytes of its first minutes, and the idle
// window is never touched. WebKit's own default (a limit of the computer's
// memory up to 3 GB, shares of 0.33 and 0.5) would wait for 1 GB.
// Every 30 s, as WebKit does by default: a release costs the page a few
// milliseconds, and the board grows by about 0.1 MB in that time.
WebMemoryPressure window_memory_pressure() {
  return WebMemoryPressure{
      .limit_mb = 100, .conservative = 0.30, .strict = 0.33, .poll_seconds = 30};
}

WebKitMemoryPressureSettings* memory_pressure_settings(const WebMemoryPressure& pressure) {
  WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(settings, pressure.limit_mb);
  // WebKit refuses a conservative share that is not below the strict one
  // it holds, and a strict share that is not above the conservative one: the
  // share that fits beside the other's present value goes first.
  if (pressure.conservative < webkit_memory_pressure_settings_get_strict_threshold(settings)) {
    webkit_memory_pressure_settings_set_conservative_threshold(settings, pressure.conservative);
    webkit_memory_pressure_settings_set_strict_threshold(settings, pressure.strict);
  } else {
    webkit_memory_pressure_settings_set_strict_threshold(settings, pressure.strict);
    webkit_memory_pressure_settings_set_conservative_threshold(settings, pressure.conservative);
  }
  webkit_memory_pressure_settings_set_poll_interval(settings, pressure.poll_seconds);
  return settings;
}

}  // namespace tw
