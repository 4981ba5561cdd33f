// Checks an agent's settings before they enter the configuration, and stores
// them there.
#pragma once

#include <expected>
#include <string>

#include "config/app_state.h"
#include "config/settings.h"

namespace tw {

// Normalises and checks `agent` in place. In order: the alias (trimmed and
// lower-cased), the provider, the mode, a folder outside "chat", every folder
// an existing directory, the conversation id (trimmed and lower-cased), then
// `everySecs` clamped to 2..120 and `timeoutSecs` to 10..900. The first
// failing check gives its message; what was normalised before it stays.
// Touches the disk (folder checks) and takes no lock.
std::expected<void, std::string> validate_agent(AgentConfig& agent);

// Replaces the agent of the same alias in place, or appends it, then saves.
// The error is the save's; the in-memory change stays either way. The agent
// is expected to have passed validate_agent.
std::expected<void, std::string> upsert_agent(AppState& state, AgentConfig agent);

}  // namespace tw
