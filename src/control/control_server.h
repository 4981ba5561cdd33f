// The loopback HTTP endpoint through which a local bridge drives this
// computer's agents. It listens on 127.0.0.1 at a port the system picks and
// publishes that port with a fresh bearer token in "control.json".
//
// One thread accepts and reads every connection through poll, so a peer that
// connects and sends nothing, or sends slowly, costs a descriptor and a few
// bytes but no thread and no turn: the bridge's request is read as soon as it
// arrives. Only a complete request that passed the checks gets a thread, for
// its action.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "config/app_state.h"
#include "control/logs.h"
#include "runner/registry.h"
#include "util/clock.h"
#include "util/stop_signal.h"

namespace tw {

// The descriptor's file name in the application-data folder.
inline constexpr const char* kControlJsonName = "control.json";

// "control.json" in the given application-data folder.
std::filesystem::path control_json_path(const std::filesystem::path& app_data_dir);

// Bounds on what peers can hold; tests shorten them.
struct ControlLimits {
  // Connections held at once, whatever they are doing. One more arriving
  // closes the one that has waited longest on its peer. 0: a quarter of the
  // process's descriptor limit (from 16 to 4096), which leaves the rest to
  // the agents' processes, pipes and HTTP clients.
  std::size_t max_connections = 0;
  // To receive a whole request, and to write a whole answer. The action in
  // between has no limit of its own (a restart may wait two minutes).
  std::chrono::milliseconds read_limit{10'000};
  std::chrono::milliseconds write_limit{10'000};
  // Pause after a failure that would repeat at once (no descriptor or memory
  // left to accept, a failed poll), so that the server does not spin.
  std::chrono::milliseconds accept_pause{100};
  // Bytes that the connections still reading a request may take together
  // (the bytes of heads and bodies that came, what a whole head keeps while
  // its body is awaited, and the connections themselves), whatever their
  // number. Past it, the connection holding the most is closed unanswered;
  // the bridge's requests are small and arrive whole, so they never are.
  std::size_t request_budget = 4 << 20;
};

// The default of ControlLimits::max_connections for this process.
std::size_t default_connection_cap();

class ControlServer {
 public:
  // `shutdown` is the application's shutdown token: it ends every wait of the
  // server and its connections. `app_data_dir` is where "control.json" goes.
  ControlServer(AppState& state, Logs& logs, AgentRegistry& registry, Clock& clock,
                StopSignal shutdown, std::filesystem::path app_data_dir, ControlLimits limits = {});
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;
  // Stops and joins.
  ~ControlServer();

  // Listens, makes the token, writes the descriptor and starts accepting on a
  // thread of its own. Returns false, silently, when any step fails: there is
  // then no endpoint for this run. Call once.
  bool start();
  // Stops accepting and wakes every wait of the server; connections in the
  // middle of an action finish it. Does not block.
  void stop();
  // Waits for the server's thread and every action's thread to end, then
  // closes every connection.
  void join();

  // Where the descriptor is (or would be) written.
  std::filesystem::path control_json_path() const;
  // The listening port; 0 before a successful start.
  std::uint16_t port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw
