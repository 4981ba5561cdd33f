// What a test of the supervisor, the registry or the wake watcher needs around
// it: a fake service, settings pointed at it with agents configured and keys
// stored as the program keeps them, an in-memory credential store, a fake
// clock, a recording event sink and the shutdown token. Declare it before the
// object under test so it outlives that.
#pragma once

#include <chrono>
#include <string>

#include "config/app_state.h"
#include "runner/runner_services.h"
#include "support/fake_clock.h"
#include "support/fake_service.h"
#include "support/memory_credential_store.h"
#include "support/recording_events.h"
#include "support/scratch_folder.h"

namespace tw::test {

class RegistryWorld {
 public:
  RegistryWorld();
  ~RegistryWorld();

  // The services every runner of this world shares; bus calls end after
  // `api_timeout` or when the shutdown token fires.
  RunnerServices services();

  // Configures an agent (settings, a key on the service, the key stored here)
  // and returns its key. Provider "echo" unless the agent says otherwise.
  std::string add_agent(AgentConfig agent);
  AgentConfig agent(const std::string& alias);
  // Links this computer to the service's account.
  void link();
  // Whether `alias` is registered as running.
  bool registered(const std::string& alias);
  // Fires the shutdown token.
  void shut_down() { shutdown_.stop(); }

  ScratchFolder scratch;
  MemoryCredentialStore store;
  FakeService service;
  AppState state;
  FakeClock clock;
  RecordingEvents events;
  std::chrono::milliseconds api_timeout{5000};

 private:
  StopSender shutdown_;
};

}  // namespace tw::test
