// Keeps one started agent running: runs its runner again and again, with a
// growing pause after each failed join or crash, until the agent must stop;
// then takes the agent out of the registry and reports it stopped.
#pragma once

#include <chrono>
#include <functional>

#include "runner/runner_context.h"
#include "runner/runner_cycle.h"
#include "runner/runner_services.h"
#include "util/stop_signal.h"

namespace tw {

// One run of an agent (run_runner in the program; tests inject their own).
using RunFunction =
    std::function<RunOutcome(const RunnerServices&, const RunSpec&, StopSignal stop)>;

// The pause before an automatic restart: 15 s, doubled after each consecutive
// failure up to 300 s, and back to 15 s after a run that lasted over 600 s.
inline constexpr std::chrono::seconds kFirstRestartDelay{15};
inline constexpr std::chrono::seconds kMaxRestartDelay{300};
inline constexpr std::chrono::seconds kLongRunLength{600};

// The supervisor of the agent `spec.agent.alias`, registered under that alias
// with the channel of `stop`. Runs each run inline on the calling thread; a
// run that throws counts as a crash. Returns once the agent has stopped or
// ended for good, after removing its own registration (a newer one under the
// same alias is left alone, and then nothing is reported). The last status is
// "offline" with the note "detenido", or with the reason when the run could
// not start.
void supervise_runner(const RunnerServices& services, const RunFunction& run, const RunSpec& spec,
                      StopSignal stop);

}  // namespace tw
