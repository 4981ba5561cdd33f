// Everything the shell page talks to in the page-test harness: the real
// command dispatcher and event hub of the window host, over a throw-away
// settings folder and in-memory credentials, with the fake orchestration
// service, fake Ollama and fake agent command lines standing in for what lies
// outside this machine.
#pragma once

#include <memory>

#include "app/command_dispatcher.h"
#include "app/command_runner.h"
#include "app/event_hub.h"
#include "config/app_state.h"
#include "page_event_queue.h"
#include "recording_opener.h"
#include "support/fake_agents.h"
#include "support/fake_ollama.h"
#include "support/fake_registry.h"
#include "support/fake_service.h"
#include "support/memory_credential_store.h"
#include "support/scratch_folder.h"

namespace tw::test {

struct HarnessWorld {
  HarnessWorld();
  ~HarnessWorld();
  HarnessWorld(const HarnessWorld&) = delete;
  HarnessWorld& operator=(const HarnessWorld&) = delete;

  // Releases every held answer and waits a little for the command threads;
  // what is still running then is left to the process exit.
  void shut_down();

  ScratchFolder folder;
  FakeService service;
  FakeOllama ollama;
  FakeAgents agents;  // the fake claude, codex and opencode first on PATH
  MemoryCredentialStore credentials;
  AppState state;
  FakeRegistry registry;
  RecordingOpener opener;
  PageEventQueue page;
  EventHub hub;
  CommandRunner runner;
  CommandDispatcher dispatcher;
};

}  // namespace tw::test
