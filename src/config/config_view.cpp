#include "config/config_view.h"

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
  // The reads below never prompt and never wait, so holding the registry lock
  // across them keeps `running` and `hasKey` from one moment.
  std::lock_guard registry_lock(state.runners_mutex);
  if (config.account && config.account->server == config.server &&
      read_device_token(state.credentials)) {
    view.account = config.account;
  }
  for (auto& agent : config.agents) {
    AgentView entry;
    entry.hasKey = read_agent_key(state.credentials, agent.alias).has_value();
    entry.running = state.runners.contains(agent.alias);
    entry.agent = std::move(agent);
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
