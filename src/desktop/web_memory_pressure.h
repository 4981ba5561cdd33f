// How much memory the window's web process may keep before it gives some
// back. WebKit's web process measures its own footprint (its private, dirty
// anonymous memory) at every poll; above the conservative share of the limit
// it drops the caches it can make again (fonts, glyphs, styles, layout), and
// above the strict share it also collects the script heap, throws away
// compiled script and hands its allocators' free pages back to the system.
// None of that touches a page's state: what the person typed, where they
// scrolled, and what the pages hold stay as they were. The process is never
// ended for its size: no kill threshold is set.
#pragma once

#include <webkit2/webkit2.h>

namespace tw {

struct WebMemoryPressure {
  unsigned limit_mb = 0;    // the footprint the shares below are taken of
  double conservative = 0;  // share of the limit where caches are dropped
  double strict = 0;        // share of the limit where everything freeable goes
  double poll_seconds = 0;  // how often the process measures itself
};

// What the program's window gives its web processes (the reasons are in the
// definition).
WebMemoryPressure window_memory_pressure();

// WebKit's settings for `pressure`, its kill threshold left unset; the caller
// frees them with webkit_memory_pressure_settings_free.
WebKitMemoryPressureSettings* memory_pressure_settings(const WebMemoryPressure& pressure);

}  // namespace tw
