// What a test of the runner's passes needs in one object: the fake service,
// a fake clock moved together with the service's clock, a recording event
// sink and the runner's application handle, with Runner contexts made for
// agents registered on the fake service.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <optional>
#include <vector>

#include "config/app_state.h"
#include "provider/invocation.h"
#include "runner/runner_context.h"
#include "runner/runner_services.h"
#include "support/fake_clock.h"
#include "support/fake_ollama.h"
#include "support/fake_service.h"
#include "support/memory_credential_store.h"
#include "support/recording_events.h"
#include "support/scratch_folder.h"
#include "util/stop_signal.h"
#include "web/web_access.h"

namespace tw::test {

// An agent whose answers the test writes: a fake Ollama server that
// "OLLAMA_HOST" points at while this object lives.
class ScriptedModel {
 public:
  ScriptedModel();
  ~ScriptedModel();
  ScriptedModel(const ScriptedModel&) = delete;
  ScriptedModel& operator=(const ScriptedModel&) = delete;

  // The next runs answer `text`.
  void answer(const std::string& text);
  // The next runs fail with "Ollama: {error}".
  void fail(const std::string& error);
  // While held, runs wait for release() before they answer.
  void hold();
  void release();
  // Blocks until `count` runs have begun (a real 10 s at most).
  bool await_runs(std::size_t count) const;
  // The prompt of every run so far, in order.
  std::vector<std::string> prompts() const;
  ProviderInvocation invocation() const { return OllamaInvocation{"modelo-de-prueba", 16384}; }

 private:
  FakeOllama server_;
  std::optional<std::string> old_host_;
};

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
  // An agent with provider "ollama" answered by `model`.
  Runner scripted_runner(std::string_view alias, const ScriptedModel& model);

  // The key the service gave an agent made by runner().
  std::string key_of(const std::string& alias) const { return keys_.at(alias); }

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

 private:
  std::map<std::string, std::string> keys_;
};

}  // namespace tw::test
