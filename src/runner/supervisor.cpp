#include "runner/supervisor.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>

namespace tw {
namespace {

// A run that throws is a crash, which the window sees as a failed join.
RunOutcome run_guarded(const RunFunction& run, const RunnerServices& services, const RunSpec& spec,
                       const StopSignal& stop) {
  try {
    return run(services, spec, stop);
  } catch (...) {
    return RunnerExit::Restart;
  }
}

// A closed channel means nobody holds the agent's registration any more: it
// can only have been removed, which stops it too.
bool must_end(const StopSignal& stop) { return stop.should_stop(); }

}  // namespace

void supervise_runner(const RunnerServices& services, const RunFunction& run, const RunSpec& spec,
                      StopSignal stop) {
  const std::string& alias = spec.agent.alias;
  std::chrono::seconds delay = kFirstRestartDelay;
  // The note of the stopped agent: why it could not start, when it could not,
  // so the reason outlives the run's own "error" status.
  std::string stopped_note = "detenido";
  for (;;) {
    const Clock::time_point started = services.clock.now();
    RunOutcome outcome = run_guarded(run, services, spec, stop);
    if (!outcome.start_failure.empty()) stopped_note = std::move(outcome.start_failure);
    if (must_end(stop) || outcome.exit != RunnerExit::Restart) break;

    if (services.clock.now() - started > kLongRunLength) delay = kFirstRestartDelay;
    const std::string message =
        "se cayó; se reinicia solo en " + std::to_string(delay.count()) + " s";
    emit_runner_log(services.events, {alias, "↻ " + message + ".", LogLevel::info});
    emit_runner_status(services.events, {alias, RunnerState::error, message});
    services.clock.wait_for(stop, delay);
    if (must_end(stop)) break;
    delay = std::min(delay * 2, kMaxRestartDelay);
  }

  // Only the registration this supervisor was started for is removed: after a
  // removal the alias may already belong to a newly started agent, which must
  // not be shown stopped.
  bool newer_registration = false;
  {
    std::lock_guard lock(services.state.runners_mutex);
    auto entry = services.state.runners.find(alias);
    if (entry != services.state.runners.end()) {
      if (entry->second.is_sender_of(stop))
        services.state.runners.erase(entry);
      else
        newer_registration = true;
    }
  }
  if (!newer_registration)
    emit_runner_status(services.events, {alias, RunnerState::offline, std::move(stopped_note)});
}

}  // namespace tw
