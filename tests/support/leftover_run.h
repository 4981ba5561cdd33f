// What a run of a program killed outright leaves behind: a process that
// carries the run marker of a program instance that has ended.
#pragma once

#include <chrono>

#include "platform/process.h"

namespace tw::test {

// Starts such a process (a shell waiting for ever, as our child so that the
// test reaps it) and returns once it runs with that marker.
ChildProcess start_leftover_run();

// Whether the child exits within a real `limit` (it stays unreaped).
bool exits_within(ChildProcess& child, std::chrono::milliseconds limit);

}  // namespace tw::test
