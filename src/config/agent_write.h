// Writes one agent's settings into the live configuration and the settings
// file, optionally only while the stored agent is still the one the change
// was made from: whoever read an agent, changed it and writes it back never
// replaces unseen what another way in (the window, the control endpoint)
// saved meanwhile. A write can also be undone, for a save whose other half
// (storing the agent's key) failed after its settings were written.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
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
  std::optional<AgentConfig> base{};
  // With `base` unset: the saver read that no agent was stored under the
  // alias, and the write happens only while none is; otherwise
  // kAgentChangedText. Both unset: whatever is stored under the alias is
  // replaced.
  bool nothing_stored = false;
  // A save of the window's form, which neither shows nor sends `lead`,
  // `everySecs` and `timeoutSecs`: an agent already stored keeps its own (a
  // new one takes the saved agent's), and the comparison with `base` leaves
  // them out, since this save cannot replace them.
  bool from_form = false;
  // The settings (named as in the settings file) this save gives values of
  // its own; it carries the others over from the agent it read. None: every
  // setting, or with `from_form` those the form shows. A new agent is all
  // the save's. The undo of another save's write never puts back a setting
  // that a later save gave, even when it gave the same value.
  std::optional<std::set<std::string>> gives{};

  // The basis of a whole save made from what was read under the alias: that
  // agent, or nothing.
  static AgentBasis on_read(const std::optional<AgentConfig>& read) {
    if (read) return AgentBasis{.base = read};
    return AgentBasis{.nothing_stored = true};
  }
};

// What one write changed in the live settings, enough to undo it.
struct AgentWrite {
  std::optional<AgentConfig> before;  // none: no agent was stored under the alias
  AgentConfig written;                // the agent as the write stored it
  // Its place in the order of writes (AppState::agent_writes), and the marks
  // it replaced there: the agent's last write, and the last giver of each
  // setting it gave.
  std::uint64_t serial = 0;
  std::uint64_t last_before = 0;
  std::map<std::string, std::uint64_t, std::less<>> given_before{};
};

// Whether two agents agree in every setting the window's form writes: all
// but `lead`, `everySecs` and `timeoutSecs`, the alias included.
bool same_form_settings(const AgentConfig& a, const AgentConfig& b);

// Gives `agent` the settings the window's forms neither show nor send
// (`lead`, `everySecs`, `timeoutSecs`) of `stored`.
void keep_unshown_settings(AgentConfig& agent, const AgentConfig& stored);

// A copy of the agent stored under exactly `alias`, if any.
std::optional<AgentConfig> read_stored_agent(AppState& state, const std::string& alias);

// In one hold of the configuration lock: checks the basis against the agent
// stored under `agent.alias` and replaces that agent in place, or appends
// the new one. `wanted`, when given, is asked last in that hold: false
// refuses the write as well (for a writer that another change to the
// settings may overtake, such as a removal). Writes no file. Error:
// kAgentChangedText, nothing changed. The agent is expected to have passed
// validate_agent.
std::expected<AgentWrite, std::string> write_agent(AppState& state, AgentConfig agent,
                                                   const AgentBasis& basis,
                                                   const std::function<bool()>& wanted = {});

// write_agent, then saves the file as `origin`. Errors: kAgentChangedText
// (nothing changed, nothing saved) or the save's text (the in-memory change
// stays).
std::expected<void, std::string> upsert_agent(AppState& state, AgentConfig agent,
                                              const AgentBasis& basis, SaveOrigin origin);

// Undoes `write` in the live settings, in one hold of the configuration
// lock, keeping whatever another way in wrote since. An agent the write
// added goes again, unless something was written onto it since (it is then
// no longer this write's alone). Of an agent it replaced, each setting the
// write changed goes back to its value before, unless a later write gave
// it a value (the same one included: that save was answered as done); the
// mode goes back with its folders and the model with its provider, or
// neither, since a mode other than "chat" stands on its folders and a model
// is one of its provider's. An agent removed since stays removed. What the
// write gave no longer counts as given. Writes no file; whether anything
// changed.
bool undo_agent_write(AppState& state, const AgentWrite& write);

}  // namespace tw
