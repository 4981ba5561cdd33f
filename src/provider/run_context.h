// What a provider run needs from the program besides its inputs.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "util/clock.h"
#include "util/stop_signal.h"

namespace tw {

struct ProviderRunContext {
  // Every wait of a run (its time-out, the pauses between retries).
  Clock* clock = &real_clock();
  // The application's shutdown token. An agent's own stop never interrupts a
  // run, but the program must not wait for one at exit: when this fires, the
  // run ends at once (its child processes killed).
  StopSignal shutdown;
};

// The error text of a run ended by the shutdown token.
inline constexpr const char* kRunInterruptedMessage =
    "la ejecución del proveedor se interrumpió porque el programa se cierra";

// "el proveedor superó {secs} s".
inline std::string timeout_message(std::uint64_t timeout_secs) {
  return "el proveedor superó " + std::to_string(timeout_secs) + " s";
}

// The moment `timeout_secs` after `now`; a time-out too large to represent
// (a settings file edited by hand) is held at a hundred years.
inline Clock::time_point deadline_after(Clock::time_point now, std::uint64_t timeout_secs) {
  constexpr std::uint64_t kMaxSecs = 100ull * 365 * 24 * 3600;
  return now + std::chrono::seconds(timeout_secs < kMaxSecs ? timeout_secs : kMaxSecs);
}

}  // namespace tw
