#include "config/agent_write.h"

#include <algorithm>
#include <mutex>
#include <tuple>

namespace tw {
namespace {

AgentConfig* stored_agent(AppConfig& config, const std::string& alias) {
  auto same = std::find_if(config.agents.begin(), config.agents.end(),
                           [&](const AgentConfig& known) { return known.alias == alias; });
  return same == config.agents.end() ? nullptr : &*same;
}

// Call with the configuration lock held.
bool basis_holds(const AgentConfig* stored, const AgentBasis& basis) {
  if (!basis.base) return true;
  if (stored == nullptr) return false;
  return basis.from_form ? same_form_settings(*stored, *basis.base) : *stored == *basis.base;
}

}  // namespace

bool same_form_settings(const AgentConfig& a, const AgentConfig& b) {
  auto form = [](const AgentConfig& agent) {
    return std::tie(agent.alias, agent.provider, agent.model, agent.conversation, agent.folders,
                    agent.mode, agent.role, agent.autostart, agent.web);
  };
  return form(a) == form(b);
}

std::expected<void, std::string> check_agent_basis(AppState& state, const std::string& alias,
                                                   const AgentBasis& basis) {
  std::lock_guard lock(state.config_mutex);
  if (!basis_holds(stored_agent(state.config, alias), basis))
    return std::unexpected(std::string(kAgentChangedText));
  return {};
}

std::expected<void, std::string> upsert_agent(AppState& state, AgentConfig agent,
                                              const AgentBasis& basis, SaveOrigin origin) {
  {
    std::lock_guard lock(state.config_mutex);
    AgentConfig* stored = stored_agent(state.config, agent.alias);
    if (!basis_holds(stored, basis)) return std::unexpected(std::string(kAgentChangedText));
    if (stored != nullptr) {
      if (basis.from_form) {
        agent.lead = stored->lead;
        agent.everySecs = stored->everySecs;
        agent.timeoutSecs = stored->timeoutSecs;
      }
      *stored = std::move(agent);
    } else {
      state.config.agents.push_back(std::move(agent));
    }
  }
  return save_config(state, origin);
}

}  // namespace tw
