#include "support/registry_world.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "config/credentials.h"
#include "support/linked_computer.h"
#include "web/web_access.h"

namespace tw::test {

namespace {
AppConfig config_for(const FakeService& service) {
  AppConfig config;
  config.server = service.base_url();
  return config;
}
}  // namespace

RegistryWorld::RegistryWorld() : state(scratch / "tamberlowick.json", config_for(service), store) {}

RegistryWorld::~RegistryWorld() { shutdown_.stop(); }

RunnerServices RegistryWorld::services() {
  ApiClientOptions api;
  api.timeout = api_timeout;
  api.abort = shutdown_.signal();
  return RunnerServices{state, events, clock, shutdown_.signal(), system_web_access(), api};
}

std::string RegistryWorld::add_agent(AgentConfig agent) {
  if (agent.provider.empty()) agent.provider = "echo";
  std::string key = service.add_agent(agent.alias, agent.provider, agent.model);
  EXPECT_TRUE(store_agent_key(store, agent.alias, key).has_value());
  std::lock_guard lock(state.config_mutex);
  std::erase_if(state.config.agents, [&](const AgentConfig& a) { return a.alias == agent.alias; });
  state.config.agents.push_back(std::move(agent));
  return key;
}

AgentConfig RegistryWorld::agent(const std::string& alias) {
  std::lock_guard lock(state.config_mutex);
  for (const auto& agent : state.config.agents)
    if (agent.alias == alias) return agent;
  ADD_FAILURE() << "no agent " << alias;
  return {};
}

void RegistryWorld::link() {
  link_computer(service, state, store);
}

bool RegistryWorld::registered(const std::string& alias) {
  std::lock_guard lock(state.runners_mutex);
  return state.runners.contains(alias);
}

}  // namespace tw::test
