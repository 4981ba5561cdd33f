// The program's side of an agent benchmark: echo agents in settings kept in
// a throw-away folder (removed at the end, which also holds the runtime
// folder where the agents make their scratch folders), their keys in a
// credential store in memory, the shutdown token and the runner services.
#pragma once

#include <cstdint>
#include <filesystem>

#include "config/app_state.h"
#include "runner/runner_services.h"
#include "runner/service_process.h"
#include "support/memory_credential_store.h"
#include "util/stop_signal.h"

namespace tw::bench {

// Removes its folder when it ends; makes it the runtime folder's parent.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class EchoAgentsApp {
 public:
  // One echo agent per key of the seeded service (alias_of() its index),
  // checking every `every_secs` seconds.
  EchoAgentsApp(const SeededService& service, std::uint64_t every_secs, RunnerEvents& events);

 private:
  ScratchFolder scratch_;
  test::MemoryCredentialStore store_;
  AppState state_;

 public:
  StopSender shutdown;
  RunnerServices services;
};

}  // namespace tw::bench
