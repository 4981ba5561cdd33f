// The agent form's key check: with the agent's own key, announce the agent to
// the service and list the conversations it takes part in. Nothing is stored
// or changed, and the runner registry is not touched.
#pragma once

#include <expected>
#include <string>

#include "api/api_client.h"
#include "config/app_state.h"
#include "util/json.h"

namespace tw {

// The service's "conversations" list for the agent `alias` (taken exactly as
// given), or null when its answer has none. A text that breaks the alias rule
// has no key: the credential store is not asked (the device token lives under
// "#cuenta"). Failures: "Este agente no tiene llave guardada.", the texts of
// ApiClient::create, and the display text of a failed "join" or "conv-list".
// Blocks for two bus calls; holds no lock meanwhile.
std::expected<json, std::string> agent_conversations(AppState& state, const std::string& alias,
                                                     const ApiClientOptions& options = {});

}  // namespace tw
