#include "runner/run_start.h"

#include "provider/agent_temp_dir.h"
#include "provider/prepare_invocation.h"

namespace tw {

std::expected<RunStart, std::string> prepare_run_start(const RunnerServices& services,
                                                       const RunSpec& spec) {
  const AgentConfig& agent = spec.agent;
  auto client = ApiClient::create(spec.server, spec.key, agent.alias, services.api);
  if (!client) return std::unexpected(client.error());
  const std::filesystem::path temp_dir = agent_temp_dir(agent.alias);
  auto invocation = prepare_invocation(agent, spec.codexBin, temp_dir);
  if (!invocation) return std::unexpected(invocation.error());
  auto folder = work_dir(agent, temp_dir);
  if (!folder) return std::unexpected(folder.error());
  return RunStart{std::move(*client), std::move(*invocation), std::move(*folder)};
}

void report_not_started(RunnerEvents& events, std::string_view alias,
                        std::string_view reason) noexcept {
  report_start_failure(events, alias, reason);
  try {
    events.runner_status(
        RunnerStatusEvent{std::string(alias), RunnerState::offline, std::string(reason)});
  } catch (...) {
    // Building the event can only fail for lack of memory; the report is dropped.
  }
}

}  // namespace tw
