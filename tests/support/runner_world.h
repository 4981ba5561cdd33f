// What a test of the runner's passes needs in one object: the fake service,
// a fake clock moved together with the service's clock, a recording event
// sink and the runner's application handle, with Runner contexts made for
// agents registered on the fake service.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "config/app_state.h"
#include "provider/invocation.h"
#include "runner/runner_context.h"
#include "runner/runner_services.h"
#include "support/fake_clock.h"
#include "support/fake_service.h"
#include "support/memory_credential_store.h"
#include "support/recording_events.h"
#include "support/scratch_folder.h"
#include "util/stop_signal.h"
#include "web/web_access.h"

namespace tw::test {

class RunnerWorld {
 public:
  // `web`: where cited pages are fetched (the system's access by default; a
  // test that turns an agent's `web` on passes a WebTestWorld's).
  explicit RunnerWorld(const WebAccess* web = nullptr);

  // Registers `agent.alias` on the service (with `agent.provider`) and makes
  // the context of one run with its key; the work folder is a scratch folder.
  Runner runner(AgentConfig agent, ProviderInvocation invocation = EchoInvocation{});
  // An agent with the given alias, provider "echo" and the default settings.
  Runner echo_runner(std::string_view alias);

  // Moves the fake clock and the service's clock together.
  void advance(std::chrono::seconds by);

  FakeService service;
  FakeClock clock;
  RecordingEvents events;
  ScratchFolder scratch;
  MemoryCredentialStore credentials;
  AppState state;
  StopSender shutdown;
  RunnerServices services;
};

}  // namespace tw::test
