// Everything the shell page talks to in the page-test harness: the real
// command dispatcher, event hub and agent registry of the program, over a
// throw-away settings folder and in-memory credentials, with the fake
// orchestration service, fake Ollama and fake agent command lines standing in
// for what lies outside this machine. Started agents run for real: each has
// its supervisor and runner threads, calls the fake service and runs the fake
// command lines as child processes, and reports through the hub.
#pragma once

#include <chrono>

#include "app/command_dispatcher.h"
#include "app/command_runner.h"
#include "app/event_hub.h"
#include "config/app_state.h"
#include "control/logs.h"
#include "page_event_queue.h"
#include "recording_opener.h"
#include "runner/runner_registry.h"
#include "runner/runner_services.h"
#include "support/fake_agents.h"
#include "support/fake_clock.h"
#include "support/fake_ollama.h"
#include "support/fake_service.h"
#include "support/memory_credential_store.h"
#include "support/scratch_folder.h"
#include "util/stop_signal.h"
#include "web/web_access.h"

namespace tw::test {

struct HarnessWorld {
  HarnessWorld();
  // Runs shut_down() if the harness did not.
  ~HarnessWorld();
  HarnessWorld(const HarnessWorld&) = delete;
  HarnessWorld& operator=(const HarnessWorld&) = delete;

  // Moves the fake service's model clock and the runners' clock together.
  void advance(std::chrono::seconds by);

  // The program's exit, in its order: every runner asked to stop and given
  // up to 3 s (a stopping runner tells the service it is offline), then the
  // shutdown token, the registry's threads and the command threads joined.
  // Held answers of the fake service are released first. True when every
  // thread ended and no process of the fake command lines is left.
  bool shut_down();

  // Whether any runner event went through the hub: every runner that ran
  // reported at least its end (events pushed by a test count too).
  bool runners_reported() const;

  ScratchFolder folder;
  FakeService service;
  FakeOllama ollama;
  FakeAgents agents;  // the fake claude, codex and opencode first on PATH
  MemoryCredentialStore credentials;
  AppState state;
  // The runners' clock: their paces, heartbeats and restart pauses move only
  // when a test moves the service's clock.
  FakeClock clock;
  RecordingOpener opener;
  PageEventQueue page;
  // The agents' log as the control endpoint reads it, fed by the hub.
  Logs logs;
  EventHub hub;
  StopSender shutdown;  // the application's shutdown token
  WebAccess web;
  RunnerServices services;
  RunnerRegistry registry;
  CommandRunner runner;
  CommandDispatcher dispatcher;

 private:
  bool shut_down_ = false;
  bool clean_ = false;
};

}  // namespace tw::test
