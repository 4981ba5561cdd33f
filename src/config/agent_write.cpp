#include "config/agent_write.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include "config/settings_json.h"

namespace tw {
namespace {

AgentConfig* stored_agent(AppConfig& config, const std::string& alias) {
  auto same = std::find_if(config.agents.begin(), config.agents.end(),
                           [&](const AgentConfig& known) { return known.alias == alias; });
  return same == config.agents.end() ? nullptr : &*same;
}

// Call with the configuration lock held.
bool basis_holds(const AgentConfig* stored, const AgentBasis& basis) {
  if (!basis.base) return !basis.nothing_stored || stored == nullptr;
  if (stored == nullptr) return false;
  return basis.from_form ? same_form_settings(*stored, *basis.base) : *stored == *basis.base;
}

// The setting a key goes back with when a write is undone: a mode other than
// "chat" stands on its folders, and a model is one of its provider's, so
// each pair goes back as one.
std::string revert_unit(const std::string& key) {
  if (key == "folders") return "mode";
  if (key == "model") return "provider";
  return key;
}

// The names of an agent's settings, as the settings file has them.
const std::vector<std::string>& setting_names() {
  static const std::vector<std::string> names = [] {
    json fields = json::object();
    put_agent_fields(fields, AgentConfig{});
    std::vector<std::string> out;
    for (const auto& [key, value] : fields.items())
      if (key != "alias") out.push_back(key);
    return out;
  }();
  return names;
}

// The settings the window's form does not show, and so never gives.
bool unshown_by_form(const std::string& name) {
  return name == "lead" || name == "everySecs" || name == "timeoutSecs";
}

// The settings a write on `basis` gives values of its own.
std::vector<std::string> given_settings(const AgentBasis& basis, bool new_agent) {
  std::vector<std::string> given;
  for (const std::string& name : setting_names()) {
    bool gives = true;  // a new agent, or a save of the whole agent
    if (!new_agent && basis.gives)
      gives = basis.gives->contains(name);
    else if (!new_agent && basis.from_form)
      gives = !unshown_by_form(name);
    if (gives) given.push_back(name);
  }
  return given;
}

// `now` with every setting that `before` → `written` changed and that no
// later write gave put back to its value before; the rest as `now` has it.
AgentConfig reverted_settings(const AgentConfig& before, const AgentConfig& written,
                              const AgentConfig& now, const AgentWriteMarks::Agent& marks,
                              std::uint64_t serial) {
  json was = json::object();
  json wrote = json::object();
  json is = json::object();
  put_agent_fields(was, before);
  put_agent_fields(wrote, written);
  put_agent_fields(is, now);
  struct Unit {
    bool changed_by_write = false;
    bool given_since = false;
  };
  std::map<std::string, Unit> units;
  for (const auto& [key, value] : is.items()) {
    Unit& unit = units[revert_unit(key)];
    unit.changed_by_write = unit.changed_by_write || wrote[key] != was[key];
    auto given = marks.given.find(key);
    unit.given_since = unit.given_since || (given != marks.given.end() && given->second > serial);
  }
  for (auto& [key, value] : is.items()) {
    const Unit& unit = units[revert_unit(key)];
    if (unit.changed_by_write && !unit.given_since) value = was[key];
  }
  // Every value comes from one of three agents that were read before, so the
  // reader takes them all.
  auto reverted = read_agent_config(is);
  return reverted ? *reverted : now;
}

}  // namespace

bool same_form_settings(const AgentConfig& a, const AgentConfig& b) {
  auto form = [](const AgentConfig& agent) {
    return std::tie(agent.alias, agent.provider, agent.model, agent.conversation, agent.folders,
                    agent.mode, agent.role, agent.autostart, agent.web);
  };
  return form(a) == form(b);
}

void keep_unshown_settings(AgentConfig& agent, const AgentConfig& stored) {
  agent.lead = stored.lead;
  agent.everySecs = stored.everySecs;
  agent.timeoutSecs = stored.timeoutSecs;
}

std::optional<AgentConfig> read_stored_agent(AppState& state, const std::string& alias) {
  std::lock_guard lock(state.config_mutex);
  const AgentConfig* stored = stored_agent(state.config, alias);
  if (stored == nullptr) return std::nullopt;
  return *stored;
}

std::expected<AgentWrite, std::string> write_agent(AppState& state, AgentConfig agent,
                                                   const AgentBasis& basis,
                                                   const std::function<bool()>& wanted) {
  std::lock_guard lock(state.config_mutex);
  AgentConfig* stored = stored_agent(state.config, agent.alias);
  if (!basis_holds(stored, basis) || (wanted && !wanted()))
    return std::unexpected(std::string(kAgentChangedText));
  AgentWrite write{.before = std::nullopt, .written = agent};
  if (stored != nullptr) {
    if (basis.from_form) keep_unshown_settings(agent, *stored);
    write.before = *stored;
    write.written = agent;
  }
  AgentWriteMarks::Agent& marks = state.agent_writes.agents[agent.alias];
  write.serial = ++state.agent_writes.count;
  write.last_before = std::exchange(marks.last, write.serial);
  for (const std::string& name : given_settings(basis, stored == nullptr))
    write.given_before[name] = std::exchange(marks.given[name], write.serial);
  if (stored == nullptr)
    state.config.agents.push_back(std::move(agent));
  else
    *stored = std::move(agent);
  return write;
}

std::expected<void, std::string> upsert_agent(AppState& state, AgentConfig agent,
                                              const AgentBasis& basis, SaveOrigin origin) {
  if (auto written = write_agent(state, std::move(agent), basis); !written)
    return std::unexpected(std::move(written.error()));
  return save_config(state, origin);
}

bool undo_agent_write(AppState& state, const AgentWrite& write) {
  std::lock_guard lock(state.config_mutex);
  AgentConfig* now = stored_agent(state.config, write.written.alias);
  if (now == nullptr) return false;
  AgentWriteMarks::Agent& marks = state.agent_writes.agents[write.written.alias];
  bool changed = false;
  if (!write.before) {
    if (marks.last == write.serial) {
      std::erase_if(state.config.agents,
                    [&](const AgentConfig& a) { return a.alias == write.written.alias; });
      changed = true;
    }
  } else {
    AgentConfig reverted =
        reverted_settings(*write.before, write.written, *now, marks, write.serial);
    changed = reverted != *now;
    if (changed) *now = std::move(reverted);
  }
  // The write no longer stands: what it gave counts as given by whoever gave
  // it before, unless a later write gave it since.
  for (const auto& [name, before] : write.given_before) {
    std::uint64_t& giver = marks.given[name];
    if (giver == write.serial) giver = before;
  }
  if (marks.last == write.serial) marks.last = write.last_before;
  return changed;
}

}  // namespace tw
