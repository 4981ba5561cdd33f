#include "runner/wake_watcher.h"

#include <algorithm>
#include <mutex>

#include "api/bus_actions.h"
#include "api/bus_records.h"
#include "api/device_link.h"
#include "config/credentials.h"

namespace tw {
namespace {

bool is_configured(AppState& state, const std::string& alias) {
  std::lock_guard lock(state.config_mutex);
  return std::any_of(state.config.agents.begin(), state.config.agents.end(),
                     [&](const AgentConfig& agent) { return agent.alias == alias; });
}

// The line ends in one full stop, also after an error text that has its own.
std::string with_full_stop(std::string text) {
  if (!text.ends_with('.')) text.push_back('.');
  return text;
}

}  // namespace

void check_wakes(const RunnerServices& services, AgentRegistry& registry, HandledWakes& handled) {
  auto client = account_client(services.state, services.api);
  if (!client) return;
  auto answer = client->call(bus::kMap, json::object());
  if (!answer) return;

  for (const MapAgent& agent : read_map_snapshot(*answer).agents) {
    if (services.shutdown.should_stop()) return;
    if (!agent.wake_at || !agent.wake_secs || *agent.wake_secs > kMaxWakeAgeSecs) continue;
    auto seen = handled.find(agent.alias);
    if (seen != handled.end() && seen->second == *agent.wake_at) continue;
    // Recorded before the local checks: a request for another computer's
    // agent, or one that cannot start here, is never looked at again.
    handled[agent.alias] = *agent.wake_at;

    if (!is_configured(services.state, agent.alias)) continue;
    if (!read_agent_key(services.state.credentials, agent.alias)) continue;

    const std::string who = agent.wake_by.value_or("el líder");
    auto restarted = registry.restart_runner(agent.alias);
    // A closing program stops its agents on purpose; a wake it refuses then
    // is no failure to tell anyone about, and the rest of the look is no use.
    if (!restarted && restarted.error().closing) return;
    std::string line;
    if (restarted)
      line = "▲ " + who + " pidió levantarlo: se reinició para retomar su encargo.";
    else if (restarted.error().logged)
      // The agent's log has just said why it could not start.
      line = "✖ " + who + " pidió levantarlo, pero no se pudo.";
    else
      line = "✖ " + who +
             " pidió levantarlo, pero no se pudo: " + with_full_stop(restarted.error().reason);
    emit_runner_log(services.events, {agent.alias, std::move(line), LogLevel::info});
  }
}

void run_wake_watcher(const RunnerServices& services, AgentRegistry& registry) {
  HandledWakes handled;
  // The first look comes 20 s after the start; each later one 20 s after the
  // previous one's work (restarts included) has finished.
  while (!services.clock.wait_for(services.shutdown, kWakeWatchInterval)) {
    try {
      check_wakes(services, registry, handled);
    } catch (...) {
      // One bad cycle must not end the watcher for the rest of the session.
    }
  }
}

}  // namespace tw
