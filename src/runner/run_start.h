// What an agent's run is started with, and what it must have before it may
// speak to anyone: its bus client, its provider's invocation and its working
// folder. The registry checks the same things when it is asked to start an
// agent, so a start that cannot succeed fails where its caller still hears it
// instead of only in the run's first step.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "api/api_client.h"
#include "config/settings.h"
#include "provider/invocation.h"
#include "runner/runner_events.h"
#include "runner/runner_services.h"

namespace tw {

// What a run starts with: the settings' server and Codex path, the agent's key
// and settings, all as they were when the agent was started. The key goes to
// the bus client only, never into a line, a status or an error text.
struct RunSpec {
  std::string server;
  std::string codexBin;
  std::string key;
  AgentConfig agent;
};

// The parts of a run made before it joins the service.
struct RunStart {
  ApiClient client;
  ProviderInvocation invocation;
  std::filesystem::path work_dir;
};

// Builds the bus client for the server (an address that is not valid fails),
// prepares the provider (a command line not found fails) and makes the
// agent's scratch folder. The error is the sentence the agent's "✖" line
// shows. Touches the file system and PATH only: no bus call, no process.
std::expected<RunStart, std::string> prepare_run_start(const RunnerServices& services,
                                                       const RunSpec& spec);

// Tells the window that an agent could not start and stays stopped: the "✖"
// line with the reason, the "error" status, then the stopped agent's status
// carrying the reason, as a supervisor ends after a run that could not start.
void report_not_started(RunnerEvents& events, std::string_view alias,
                        std::string_view reason) noexcept;

}  // namespace tw
