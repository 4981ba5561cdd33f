#include "app/app_core.h"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <fstream>
#include <sstream>

#include "config/alias.h"
#include "config/credentials.h"
#include "config/settings_file.h"
#include "platform/app_data_dir.h"
#include "platform/console.h"
#include "platform/process_tree.h"
#include "platform/secret_service_store.h"
#include "util/json.h"

namespace tw {
namespace {

constexpr std::chrono::seconds kRunnersEndLimit{3};
constexpr std::chrono::seconds kJoinLimit{2};

// Runs `join` on a thread of its own and waits up to `limit` for it; false
// when it was still blocked (the thread is then left to the process exit).
bool join_within(std::function<void()> join, std::chrono::milliseconds limit) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([join = std::move(join), done] {
    try {
      join();
    } catch (...) {
    }
    done->set_value();
  }).detach();
  return finished.wait_for(limit) == std::future_status::ready;
}

}  // namespace

std::string startup_failure_text(std::string_view error) {
  return "no se pudo iniciar Tamberlowick: " + std::string(error);
}

bool descriptor_names_process(const std::filesystem::path& path, long pid) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  auto parsed = json_parse(text.str());
  if (!parsed || !parsed->is_object()) return false;
  auto it = parsed->find("pid");
  return it != parsed->end() && it->is_number_integer() && it->get<long>() == pid;
}

std::expected<std::unique_ptr<AppCore>, std::string> AppCore::setup(AppCoreOptions options) {
  try {
    return build(options);
  } catch (const std::exception& error) {
    return std::unexpected(startup_failure_text(error.what()));
  }
}

std::expected<std::unique_ptr<AppCore>, std::string> AppCore::build(AppCoreOptions& options) {
  if (!options.registry || !options.opener)
    return std::unexpected(startup_failure_text("falta el registro de agentes o el navegador"));
  settle_console();

  auto folder = options.data_folder ? options.data_folder() : app_data_dir();
  if (!folder) return std::unexpected(startup_failure_text(folder.error()));

  std::unique_ptr<AppCore> core(new AppCore());
  core->data_folder_ = std::move(*folder);
  core->clock_ = options.clock ? options.clock : &real_clock();
  const auto config_path = core->data_folder_ / kSettingsFileName;
  LoadedConfig loaded = load_config_file(config_path);

  std::vector<std::string> autostart;
  for (const auto& agent : loaded.config.agents) {
    if (agent.autostart) autostart.push_back(agent.alias);
  }

  core->credentials_ = options.credentials ? options.credentials()
                                           : std::make_unique<SecretServiceStore>(*core->clock_);
  core->logs_ = std::make_unique<Logs>(*core->clock_);
  core->events_ = std::make_unique<EventHub>(
      *core->clock_,
      std::vector<EventHub::LogListener>{
          [logs = core->logs_.get()](std::string_view payload) { logs->record(payload); }});
  core->events_->attach_page(options.page);
  core->state_ = std::make_unique<AppState>(config_path, std::move(loaded), *core->credentials_);
  // Whichever way in changed the settings, the window hears of it, but for
  // its own commands' changes, which their answers carry (SaveOrigin).
  core->state_->settings_changed = [events = core->events_.get()] { events->config_changed(); };

  const StopSignal shutdown = core->shutdown_.signal();
  core->web_ =
      std::make_unique<WebAccess>((options.web ? options.web() : WebAccess()).with_abort(shutdown));
  core->services_ = std::make_unique<RunnerServices>(RunnerServices{.state = *core->state_,
                                                                    .events = *core->events_,
                                                                    .clock = *core->clock_,
                                                                    .shutdown = shutdown,
                                                                    .web = *core->web_,
                                                                    .api = {.abort = shutdown}});
  core->registry_ = options.registry(*core->services_);
  core->control_ =
      std::make_unique<ControlServer>(*core->state_, *core->logs_, *core->registry_, *core->clock_,
                                      shutdown, core->data_folder_, options.control_limits);
  core->autostart_ = std::make_unique<AutostartProgress>(autostart);
  core->runner_ = std::make_unique<CommandRunner>();
  core->dispatcher_ =
      std::make_unique<CommandDispatcher>(CommandContext{.state = *core->state_,
                                                         .registry = *core->registry_,
                                                         .opener = *options.opener,
                                                         .api = {.abort = shutdown},
                                                         .autostart = core->autostart_.get()},
                                          *core->runner_);

  // The commands are open from here on. The autostart runs beside them, on a
  // task of its own (its keyring reads may take seconds each): a command for
  // an agent it has not reached yet waits for it, any other runs at once.
  auto started = std::make_shared<std::promise<void>>();
  core->started_ = started->get_future().share();
  core->runner_->spawn([core = core.get(), autostart = std::move(autostart), started,
                        sweep = std::move(options.sweep)] {
    try {
      // What runs of an earlier instance killed outright left behind ends first.
      sweep_orphaned_runs(sweep);
      core->autostart(autostart);
    } catch (...) {
    }
    core->autostart_->finish();
    try {
      core->registry_->start_wake_watcher();
      core->control_->start();  // a server that cannot start is simply absent this run
    } catch (...) {
    }
    started->set_value();
  });
  return core;
}

void AppCore::autostart(const std::vector<std::string>& aliases) {
  for (const auto& alias : aliases) {
    // Only a valid alias can have an agent key; any other name could read
    // another secret (the device token lives under "#cuenta").
    if (is_valid_alias(alias) && read_agent_key(*credentials_, alias)) {
      try {
        // Nobody waits for the answer: an agent that cannot start says why in
        // its own log, and a start refused because the program is closing
        // says nothing.
        (void)registry_->start_runner(alias);
      } catch (...) {
      }
    }
    autostart_->reached(alias);
  }
}

std::filesystem::path AppCore::control_json() const {
  return control_json_path(data_folder_);
}

void AppCore::wait_started() {
  started_.wait();
}

void AppCore::delete_descriptor_if_ours() const {
  const auto path = control_json();
  if (descriptor_names_process(path, static_cast<long>(::getpid()))) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
}

void AppCore::begin_close() {
  if (close_begun_) return;
  close_begun_ = true;
  delete_descriptor_if_ours();
  auto done = std::make_shared<std::promise<void>>();
  stopped_ = done->get_future().share();
  stopper_ = std::thread([registry = registry_.get(), done] {
    try {
      registry->stop_all();
    } catch (...) {
    }
    done->set_value();
  });
}

void AppCore::finish_close() {
  if (close_finished_) return;
  begin_close();
  close_finished_ = true;
  // The stop requests come first (the registry lock they need may be held
  // across keyring reads); whatever is left of the 3 s waits for the runners.
  const auto deadline = std::chrono::steady_clock::now() + kRunnersEndLimit;
  stopped_.wait_until(deadline);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  bool all_ended = registry_->wait_all_ended(std::max(left, std::chrono::milliseconds(0)));
  shutdown_.stop();
  // Commands still waiting for an autostart that may be stuck in the keyring
  // go on, and the closing registry refuses what they ask.
  autostart_->finish();
  control_->stop();
  all_ended = registry_->join_all(kJoinLimit) && all_ended;
  all_ended = join_within([control = control_.get()] { control->join(); }, kJoinLimit) && all_ended;
  all_ended = runner_->shutdown(kJoinLimit) && all_ended;
  if (stopped_.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) {
    stopper_.join();
  } else {
    stopper_.detach();
    all_ended = false;
  }
  delete_descriptor_if_ours();
  if (!all_ended) {
    // Some thread is still blocked and may use what this core owns: keep it
    // all alive for the moment left before the process exits.
    (void)credentials_.release();
    (void)logs_.release();
    (void)events_.release();
    (void)state_.release();
    (void)web_.release();
    (void)services_.release();
    (void)registry_.release();
    (void)control_.release();
    (void)autostart_.release();
    (void)runner_.release();
  }
}

AppCore::~AppCore() {
  if (registry_ && control_ && runner_) finish_close();
}

}  // namespace tw
