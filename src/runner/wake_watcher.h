// The account-wide wake watcher: every 20 s it looks at the account's map and
// restarts each agent of this computer that the service marks with a new wake
// request (a leader or a person asked for it), so that its runner starts
// afresh and reads its conversations again.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "runner/registry.h"
#include "runner/runner_services.h"

namespace tw {

inline constexpr std::chrono::seconds kWakeWatchInterval{20};
// A wake request older than this is left alone.
inline constexpr std::int64_t kMaxWakeAgeSecs = 600;

// The `wakeAt` text last handled per alias, for every agent of the account
// (not only this computer's), so each request is handled once.
using HandledWakes = std::map<std::string, std::string>;

// One look at the map: restarts the local agents with a new wake request and
// logs each. Skips silently while unlinked or when "map" fails.
void check_wakes(const RunnerServices& services, AgentRegistry& registry, HandledWakes& handled);

// Sleeps 20 s, checks, and again, until the shutdown token fires.
void run_wake_watcher(const RunnerServices& services, AgentRegistry& registry);

}  // namespace tw
