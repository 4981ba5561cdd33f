#include "config/config_view.h"

#include <set>

#include "config/computer_label.h"
#include "config/credentials.h"
#include "config/settings_json.h"

namespace tw {
namespace {

template <class Json>
Json view_json(const ConfigView& view) {
  Json object = Json::object();
  object["server"] = view.server;
  object["codexBin"] = view.codexBin;
  object["agents"] = Json::array();
  for (const auto& agent : view.agents) {
    Json entry = Json::object();
    put_agent_fields(entry, agent.agent);
    entry["hasKey"] = agent.hasKey;
    entry["running"] = agent.running;
    object["agents"].push_back(std::move(entry));
  }
  object["account"] = account_json<Json>(view.account);
  object["computer"] = view.computer;
  return object;
}

}  // namespace

ConfigView config_view(AppState& state) {
  return config_view(state, computer_label());
}

ConfigView config_view(AppState& state, const std::string& computer) {
  AppConfig config;
  {
    std::lock_guard lock(state.config_mutex);
    config = state.config;
  }
  ConfigView view;
  view.server = config.server;
  view.codexBin = config.codexBin;
  view.computer = computer;
  const bool account_counts = config.account && config.account->server == config.server;
  // One look-up of the keyring for the whole view, outside every lock: a
  // keyring call can take milliseconds, and the registry lock would hold up
  // every start and stop meanwhile. `hasKey` and `running` may then come from
  // two moments a few milliseconds apart, which a view can show.
  std::set<std::string, std::less<>> keyed;
  if (account_counts || !config.agents.empty()) keyed = state.credentials.stored_users();
  if (account_counts && keyed.contains(kAccountUser)) view.account = config.account;
  std::vector<bool> running;
  running.reserve(config.agents.size());
  {
    std::lock_guard registry_lock(state.runners_mutex);
    for (const auto& agent : config.agents) running.push_back(state.runners.contains(agent.alias));
  }
  for (std::size_t i = 0; i < config.agents.size(); ++i) {
    AgentView entry;
    entry.hasKey = keyed.contains(config.agents[i].alias);
    entry.running = running[i];
    entry.agent = std::move(config.agents[i]);
    view.agents.push_back(std::move(entry));
  }
  return view;
}

std::string write_config_view(const ConfigView& view) {
  return json_dump(view_json<ordered_json>(view));
}

json config_view_json(const ConfigView& view) {
  return view_json<json>(view);
}

}  // namespace tw
