// The web processes of the test program's window, read from /proc, and
// their end as the system would end them (the engine's own process list is
// not public).
#pragma once

#include <sys/types.h>

#include <set>

#include "page_window.h"

namespace tw::test {

// The live web processes this test program started, through any number of
// processes between (a sandbox's, say): what /proc says now.
std::set<pid_t> web_processes();

// The one web process of the test's window, once it runs; 0 when there is
// not exactly one within the window's default limit.
pid_t the_web_process(PageWindow& window);

// Ends the window's web process as the system would (SIGKILL), and waits
// until it is gone; returns its pid (0 when there was none to end).
pid_t kill_web_process(PageWindow& window);

}  // namespace tw::test
