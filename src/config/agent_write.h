// Writes one agent's settings into the live configuration and the settings
// file, optionally only while the stored agent is still the one the change
// was made from: whoever read an agent, changed it and writes it back never
// replaces unseen what another way in (the window, the control endpoint)
// saved meanwhile.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "config/app_state.h"
#include "config/settings.h"
#include "config/settings_file.h"

namespace tw {

// The refusal of a save whose agent changed in the settings since the saver
// read it. The window's page knows this text: it shows what changed instead.
inline constexpr std::string_view kAgentChangedText =
    "Este agente cambió fuera de esta ventana; no se guardó.";

// What a save of one agent stands on.
struct AgentBasis {
  // The stored agent the saved one was made from, as the saver read it. Set:
  // the write happens only while an agent is stored under the alias and
  // still agrees with it (see `from_form`); otherwise kAgentChangedText.
  // Unset: whatever is stored under the alias is replaced.
  std::optional<AgentConfig> base{};
  // A save of the window's form, which neither shows nor sends `lead`,
  // `everySecs` and `timeoutSecs`: an agent already stored keeps its own (a
  // new one takes the saved agent's), and the comparison with `base` leaves
  // them out, since this save cannot replace them.
  bool from_form = false;
};

// Whether two agents agree in every setting the window's form writes: all
// but `lead`, `everySecs` and `timeoutSecs`, the alias included.
bool same_form_settings(const AgentConfig& a, const AgentConfig& b);

// Whether the live settings allow the save now (kAgentChangedText when not):
// for a save that has other work to do first (storing a key) and would
// rather not do it for nothing. upsert_agent checks again as it writes.
std::expected<void, std::string> check_agent_basis(AppState& state, const std::string& alias,
                                                   const AgentBasis& basis);

// In one hold of the configuration lock: checks the basis against the agent
// stored under `agent.alias` and replaces that agent in place, or appends
// the new one; then saves the file as `origin`. Errors: kAgentChangedText
// (nothing changed, nothing saved) or the save's text (the in-memory change
// stays). The agent is expected to have passed validate_agent.
std::expected<void, std::string> upsert_agent(AppState& state, AgentConfig agent,
                                              const AgentBasis& basis, SaveOrigin origin);

}  // namespace tw
