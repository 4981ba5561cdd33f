#include "desktop/program.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include "app/app_core.h"
#include "desktop/desktop_app.h"
#include "platform/app_data_dir.h"
#include "platform/process_tree.h"
#include "runner/runner_registry.h"

namespace tw {

namespace {

// Where the web view keeps the pages' local storage: beside the settings, so
// it survives restarts. Resolved without touching the disk (a later launch
// that only hands over must not make anything); the setup step that follows
// makes the folder, or ends the program when it cannot. Without a usable HOME
// or XDG_CONFIG_HOME nothing is kept.
std::filesystem::path website_data_folder() {
  const auto env = [](const char* name) -> std::optional<std::string_view> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string_view(value);
  };
  auto folder = app_data_dir_for(env("XDG_CONFIG_HOME"), env("HOME"), std::nullopt);
  return folder ? *folder / "webview" : std::filesystem::path();
}

}  // namespace

void run_program(const char* argv0, ProgramOptions options) {
  // Lives until _exit; the host's hooks reach it from the main loop.
  static std::unique_ptr<AppCore> core;
  static ExtraCommands extra;
  extra = std::move(options.extra_commands);

  WindowOptions window_options;
  window_options.website_data = website_data_folder();

  DesktopHooks hooks;
  hooks.setup = [](MainWindow& window) -> std::expected<void, std::string> {
    AppCoreOptions core_options;
    core_options.registry = [](const RunnerServices& services) -> std::unique_ptr<AgentRegistry> {
      return std::make_unique<RunnerRegistry>(services);
    };
    core_options.opener = &window.opener();
    core_options.page = &window.bridge();
    core_options.sweep = this_space_sweep_scope();
    auto made = AppCore::setup(std::move(core_options));
    if (!made) return std::unexpected(made.error());
    core = std::move(*made);
    window.bridge().set_command_handler([](std::string_view name, json args, CommandReply reply) {
      if (extra && extra(name, args, reply, core->events())) return;
      core->dispatcher().dispatch(name, std::move(args), std::move(reply));
    });
    return {};
  };
  hooks.close_requested = [] { core->begin_close(); };
  hooks.finish = [] { core->finish_close(); };
  run_desktop(argv0, std::move(options.serve), window_options, std::move(hooks));
}

}  // namespace tw
