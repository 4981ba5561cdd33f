// Everything one run of the program holds below the window: the settings and
// credentials, the log store and the event hub, the agent registry, the
// command dispatcher with its threads, and the local control server. The
// desktop host builds it once when its window exists and takes it apart when
// the window closes; the host itself only carries calls, replies and events
// between this core and its main loop.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "app/autostart_progress.h"
#include "app/command_dispatcher.h"
#include "app/command_runner.h"
#include "app/event_hub.h"
#include "config/app_state.h"
#include "control/control_server.h"
#include "control/logs.h"
#include "platform/credential_store.h"
#include "platform/process_tree.h"
#include "platform/url_opener.h"
#include "runner/registry.h"
#include "runner/runner_services.h"
#include "util/clock.h"
#include "util/stop_signal.h"
#include "web/web_access.h"

namespace tw {

struct AppCoreOptions {
  // The application-data folder; by default app_data_dir(), which makes it.
  std::function<std::expected<std::filesystem::path, std::string>()> data_folder{};
  // The credential store; by default the desktop keyring.
  std::function<std::unique_ptr<CredentialStore>()> credentials{};
  // Builds the agent registry over the runners' handle on the application.
  // Required.
  std::function<std::unique_ptr<AgentRegistry>(const RunnerServices&)> registry{};
  // The host's browser opener (it checks the address and opens it on its main
  // loop). Required.
  UrlOpener* opener = nullptr;
  // Where the page side of the runners' events goes from the first event on;
  // may be attached later through events().
  PageEvents* page = nullptr;
  Clock* clock = nullptr;  // by default the real clock
  ControlLimits control_limits{};
  // Tests only: the web access of the runners (by default the system's).
  std::function<WebAccess()> web{};
  // What runs of earlier instances left behind that the start ends: the
  // program gives its own namespace (this_space_sweep_scope()), a test only
  // instances it made up. By default nothing is swept.
  SweepScope sweep{};
};

// How the program reports a start that cannot go on.
std::string startup_failure_text(std::string_view error);

class AppCore {
 public:
  // The start-up, in order: the console flag; the application-data folder,
  // the one failure (answered as startup_failure_text); the settings, read
  // but never created; the credential store; the log store and its listener;
  // the application state; the registry and the dispatcher, whose commands
  // are taken from then on. Beside them, on a task of its own: what earlier
  // runs left behind is ended (within the options' sweep scope), every
  // autostart agent whose key is stored is started (failures dropped
  // silently; a command for an agent not reached yet waits for it), then the
  // wake watcher and the control server start.
  static std::expected<std::unique_ptr<AppCore>, std::string> setup(AppCoreOptions options);

  AppCore(const AppCore&) = delete;
  AppCore& operator=(const AppCore&) = delete;
  // Runs the end of the close if the host did not.
  ~AppCore();

  CommandDispatcher& dispatcher() { return *dispatcher_; }
  EventHub& events() { return *events_; }
  Logs& logs() { return *logs_; }
  AppState& state() { return *state_; }
  AgentRegistry& registry() { return *registry_; }
  const std::filesystem::path& data_folder() const { return data_folder_; }
  // "control.json" of this run.
  std::filesystem::path control_json() const;

  // Blocks until the start-up's task has started the control server.
  void wait_started();
  // How far that task's autostart has come.
  AutostartProgress& autostart_progress() { return *autostart_; }

  // The start of the close, on the window's thread; returns at once. Deletes
  // "control.json" when it names this process (without the single-instance
  // guard a second instance may own it) and asks every runner to stop on a
  // thread of its own (the registry lock may be held across keyring reads).
  void begin_close();

  // The rest, after the main loop: up to 3 s for the runners to end (a
  // stopping runner tells the service it is offline), then the shutdown token
  // fires, the registry's threads get 2 s, the control server 2 s and the
  // command threads 2 s; "control.json" is deleted again if it is ours. What
  // still blocks then (a keyring prompt) is left behind: the host ends the
  // process with _exit(0) right after.
  void finish_close();

 private:
  AppCore() = default;
  static std::expected<std::unique_ptr<AppCore>, std::string> build(AppCoreOptions& options);
  void autostart(const std::vector<std::string>& aliases);
  void delete_descriptor_if_ours() const;

  std::filesystem::path data_folder_;
  Clock* clock_ = nullptr;
  StopSender shutdown_;
  std::unique_ptr<CredentialStore> credentials_;
  std::unique_ptr<Logs> logs_;
  std::unique_ptr<EventHub> events_;
  std::unique_ptr<AppState> state_;
  std::unique_ptr<WebAccess> web_;
  std::unique_ptr<RunnerServices> services_;
  std::unique_ptr<AgentRegistry> registry_;
  std::unique_ptr<ControlServer> control_;
  std::unique_ptr<AutostartProgress> autostart_;
  // Declared after what the commands use, so that it is taken apart first.
  std::unique_ptr<CommandRunner> runner_;
  std::unique_ptr<CommandDispatcher> dispatcher_;
  std::thread stopper_;
  std::shared_future<void> stopped_;
  std::shared_future<void> started_;
  bool close_begun_ = false;
  bool close_finished_ = false;
};

// "control.json" at `path` names the process `pid`.
bool descriptor_names_process(const std::filesystem::path& path, long pid);

}  // namespace tw
