// What the pages and the control endpoint see of the settings: no secrets, but
// whether each agent's key is stored and whether it is running, the account
// only while the link counts, and the label of this computer.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/app_state.h"
#include "config/settings.h"
#include "util/json.h"

namespace tw {

// One agent: its twelve settings as stored, then `hasKey` and `running`.
struct AgentView {
  AgentConfig agent{};
  bool hasKey = false;   // a key for the alias reads from the credential store
  bool running = false;  // the alias is in the registry (also while a stop finishes)

  bool operator==(const AgentView&) const = default;
};

struct ConfigView {
  std::string server{};
  std::string codexBin{};
  std::vector<AgentView> agents{};   // same order as the settings
  std::optional<Account> account{};  // only while the link counts and the token reads
  std::string computer{};            // computer_label()

  bool operator==(const ConfigView&) const = default;
};

// Builds the view. Copies the settings under the configuration lock, asks the
// credential store once which entries exist (no lock held), then reads the
// registry under its lock. Never fails: a credential that cannot be looked up
// counts as not stored.
// `computer` is the label to show; by default computer_label().
ConfigView config_view(AppState& state);
ConfigView config_view(AppState& state, const std::string& computer);

// The view as compact JSON with keys in declaration order: a command's answer.
std::string write_config_view(const ConfigView& view);

// The view as a JSON value whose object keys are sorted (for answers that are
// assembled as JSON values, such as the control endpoint's).
json config_view_json(const ConfigView& view);

}  // namespace tw
