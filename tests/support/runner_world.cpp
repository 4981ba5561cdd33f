#include "support/runner_world.h"

#include <cstdlib>
#include <stdexcept>

#include "util/json.h"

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
  keys_[agent.alias] = key;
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

Runner RunnerWorld::scripted_runner(std::string_view alias, const ScriptedModel& model) {
  return runner(AgentConfig{.alias = std::string(alias), .provider = "ollama"}, model.invocation());
}

void RunnerWorld::advance(std::chrono::seconds by) {
  clock.advance(by);
  service.advance(by);
}

ScriptedModel::ScriptedModel() {
  if (const char* host = std::getenv("OLLAMA_HOST")) old_host_ = host;
  ::setenv("OLLAMA_HOST", server_.base().c_str(), 1);
  answer("");
}

ScriptedModel::~ScriptedModel() {
  if (old_host_)
    ::setenv("OLLAMA_HOST", old_host_->c_str(), 1);
  else
    ::unsetenv("OLLAMA_HOST");
}

void ScriptedModel::answer(const std::string& text) {
  server_.set_generate({200, json_dump(json{{"response", text}})});
}

void ScriptedModel::fail(const std::string& error) {
  server_.set_generate({200, json_dump(json{{"error", error}})});
}

void ScriptedModel::hold() { server_.hold_generate(); }

void ScriptedModel::release() { server_.release_generate(); }

bool ScriptedModel::await_runs(std::size_t count) const { return server_.await_requests(count); }

std::vector<std::string> ScriptedModel::prompts() const {
  std::vector<std::string> prompts;
  for (const auto& request : server_.requests()) {
    if (request.path != "/api/generate") continue;
    prompts.push_back(json_str(json_parse(request.body).value_or(json()), "prompt"));
  }
  return prompts;
}

}  // namespace tw::test
