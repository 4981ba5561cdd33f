// One run of one agent: prepare its provider, join the service, keep its
// presence, and repeat the cycle of listing its conversations and passing over
// each until a stop or an error that ends the run.
#pragma once

#include <string>

#include "config/settings.h"
#include "runner/run_start.h"
#include "runner/runner_context.h"
#include "runner/runner_services.h"
#include "util/stop_signal.h"

namespace tw {

// Listing pace and waits of the cycle.
inline constexpr std::chrono::seconds kListingInterval{8};
inline constexpr std::chrono::seconds kMinErrorWait{10};
inline constexpr std::chrono::seconds kHeartbeatInterval{40};
// The limits a run holds `everySecs` and `timeoutSecs` to, whatever the file
// says: a pace of 0 would read the service in a busy loop, and a time-out past
// 900 s would leave a hung agent deaf to stops that long.
inline constexpr std::uint64_t kMinEverySecs = 2;
inline constexpr std::uint64_t kMaxEverySecs = 120;
inline constexpr std::uint64_t kMinTimeoutSecs = 10;
inline constexpr std::uint64_t kMaxTimeoutSecs = 900;

// Runs the agent until `stop` is set or its channel closes (Stopped), the
// service refuses it for good (Final), or joining fails otherwise (Restart).
// A run that cannot start (no bus client for the server, a provider that
// cannot be prepared) ends Final with the reason. Its heartbeat thread ends
// with the run. Blocks for the whole run.
RunOutcome run_runner(const RunnerServices& services, const RunSpec& spec, StopSignal stop);

// The cursor a conversation listed for the first time starts at: its
// "lastSeq" (unsigned decimal, else 0), one less when this is the run's first
// successful listing and the conversation was active in the last half hour,
// and "0" when it appears in a later listing.
std::string first_cursor(const std::string& last_seq, std::optional<std::int64_t> idle_secs,
                         bool first_listing);

}  // namespace tw
