#include "support/runner_world.h"

#include <stdexcept>

namespace tw::test {

RunnerWorld::RunnerWorld(const WebAccess* web)
    : state(scratch / "tamberlowick.json", AppConfig{}, credentials),
      services{state,
               events,
               clock,
               shutdown.signal(),
               web ? *web : system_web_access(),
               ApiClientOptions{std::chrono::seconds(10), shutdown.signal()}} {}

Runner RunnerWorld::runner(AgentConfig agent, ProviderInvocation invocation) {
  std::string key = service.add_agent(agent.alias, agent.provider, agent.model);
  auto client = ApiClient::create(service.base_url(), key, agent.alias, services.api);
  if (!client) throw std::runtime_error(client.error());
  std::string alias = agent.alias;
  std::uint64_t timeout = agent.timeoutSecs;
  return Runner{services,   *client,       std::move(agent), std::move(alias),
                scratch.path(), std::move(invocation), timeout};
}

Runner RunnerWorld::echo_runner(std::string_view alias) {
  return runner(AgentConfig{.alias = std::string(alias), .provider = "echo"});
}

void RunnerWorld::advance(std::chrono::seconds by) {
  clock.advance(by);
  service.advance(by);
}

}  // namespace tw::test
