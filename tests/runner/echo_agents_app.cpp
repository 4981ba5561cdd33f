/*
 * Builds the benchmark's program side: a config with one echo agent per seeded key, a per-process
 * scratch folder set as the runtime folder's parent, and runner services sharing one shutdown
 * token. Member order matters: scratch_ and store_ exist before state_, whose settings file lives
 * in the folder, and shutdown before services, which takes its signal.
 */
#include "runner/echo_agents_app.h"

#include <unistd.h>

#include <cstdlib>

#include "config/credentials.h"
#include "util/clock.h"
#include "web/web_access.h"

namespace tw::bench {
namespace {

AppConfig echo_agents(const SeededService& service, std::uint64_t every_secs) {
  AppConfig config;
  config.server = service.server;
  for (std::size_t i = 0; i < service.keys.size(); ++i) {
    config.agents.push_back(
        {.alias = alias_of(static_cast<int>(i)), .provider = "echo", .everySecs = every_secs});
  }
  return config;
}

// API client requests are aborted by the same shutdown token the services watch.
ApiClientOptions aborted_by(const StopSender& shutdown) {
  ApiClientOptions options;
  options.abort = shutdown.signal();
  return options;
}

}  // namespace

ScratchFolder::ScratchFolder()
    : path_(std::filesystem::temp_directory_path() /
            ("tamberlowick-bench-" + std::to_string(getpid()))) {
  std::filesystem::create_directories(path_ / "runtime");
  // owner_all replaces the mode, leaving the folders to the owner only.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
  std::filesystem::permissions(path_ / "runtime", std::filesystem::perms::owner_all);
  // Overwrites any runtime folder already set in the environment.
  setenv("XDG_RUNTIME_DIR", (path_ / "runtime").c_str(), 1);
}

ScratchFolder::~ScratchFolder() {
  // The error_code form keeps the destructor from throwing.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

EchoAgentsApp::EchoAgentsApp(const SeededService& service, std::uint64_t every_secs,
                             RunnerEvents& events)
    : state_(scratch_.path() / "tamberlowick.json", echo_agents(service, every_secs), store_),
      services{state_,
               events,
               real_clock(),
               shutdown.signal(),
               system_web_access(),
               aborted_by(shutdown)} {
  // Each key is stored under the alias its agent has in the config; the result is discarded.
  for (std::size_t i = 0; i < service.keys.size(); ++i)
    (void)store_agent_key(store_, alias_of(static_cast<int>(i)), service.keys[i]);
}

}  // namespace tw::bench
