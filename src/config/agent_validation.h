// Checks an agent's settings before they enter the configuration.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "config/settings.h"

namespace tw {

// An alias or a conversation id as the settings keep it: trimmed and
// lower-cased (`text` valid UTF-8).
std::string normalised_id(std::string_view text);

// Normalises and checks `agent` in place. In order: the alias (trimmed and
// lower-cased), the provider, the mode, a folder outside "chat", every folder
// an existing directory, the conversation id (trimmed and lower-cased), then
// `everySecs` clamped to 2..120 and `timeoutSecs` to 10..900. The first
// failing check gives its message; what was normalised before it stays.
// Touches the disk (folder checks) and takes no lock.
std::expected<void, std::string> validate_agent(AgentConfig& agent);

}  // namespace tw
