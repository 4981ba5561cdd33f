#include "config/agent_write.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <tuple>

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
// "chat" stands on its folders, so the two go back as one.
std::string revert_unit(const std::string& key) {
  return key == "folders" ? "mode" : key;
}

// `now` with every setting that `before` → `written` changed and that still
// holds the written value put back to its value before; the rest as `now`
// has it.
AgentConfig reverted_settings(const AgentConfig& before, const AgentConfig& written,
                              const AgentConfig& now) {
  json was = json::object();
  json wrote = json::object();
  json is = json::object();
  put_agent_fields(was, before);
  put_agent_fields(wrote, written);
  put_agent_fields(is, now);
  struct Unit {
    bool changed_by_write = false;
    bool still_written = true;
  };
  std::map<std::string, Unit> units;
  for (const auto& [key, value] : is.items()) {
    Unit& unit = units[revert_unit(key)];
    unit.changed_by_write = unit.changed_by_write || wrote[key] != was[key];
    unit.still_written = unit.still_written && value == wrote[key];
  }
  for (auto& [key, value] : is.items()) {
    const Unit& unit = units[revert_unit(key)];
    if (unit.changed_by_write && unit.still_written) value = was[key];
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
                                                   const AgentBasis& basis) {
  std::lock_guard lock(state.config_mutex);
  AgentConfig* stored = stored_agent(state.config, agent.alias);
  if (!basis_holds(stored, basis)) return std::unexpected(std::string(kAgentChangedText));
  if (stored == nullptr) {
    state.config.agents.push_back(agent);
    return AgentWrite{.before = std::nullopt, .written = std::move(agent)};
  }
  if (basis.from_form) keep_unshown_settings(agent, *stored);
  AgentWrite write{.before = *stored, .written = agent};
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
  if (!write.before) {
    if (*now != write.written) return false;
    std::erase(state.config.agents, write.written);
    return true;
  }
  AgentConfig reverted = reverted_settings(*write.before, write.written, *now);
  if (reverted == *now) return false;
  *now = std::move(reverted);
  return true;
}

}  // namespace tw
