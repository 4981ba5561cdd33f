// The state shared by every command, task and control request for the life of
// the process. Each of the three locks guards one field; take one at a time,
// copy or change what is needed and release it before any disk, network,
// process or credential work. The configuration lock is never held while the
// registry lock is taken.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "config/settings.h"
#include "platform/credential_store.h"
#include "util/stop_signal.h"

namespace tw {

struct LoadedConfig;

// Which write of agent settings (config/agent_write.h) last wrote each agent
// and last gave each of its settings a value of its own, numbered in order:
// what lets the undo of a write tell what others wrote since, equal values
// included.
struct AgentWriteMarks {
  struct Agent {
    std::uint64_t last = 0;
    std::map<std::string, std::uint64_t, std::less<>> given;  // by setting name
  };
  std::uint64_t count = 0;
  std::map<std::string, Agent, std::less<>> agents;  // by alias
};

struct AppState {
  // `loaded` is what load_config_file gave for `config_path`.
  AppState(std::filesystem::path config_path, LoadedConfig loaded, CredentialStore& credentials);
  AppState(std::filesystem::path config_path, AppConfig config, CredentialStore& credentials);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Full path of "tamberlowick.json"; fixed at start, set even before the file exists.
  const std::filesystem::path config_path;
  // Where the device token and the agent keys are kept.
  CredentialStore& credentials;

  // The configuration lock and the live settings.
  std::mutex config_mutex;
  AppConfig config;
  // Also under the configuration lock, kept by the agent writes.
  AgentWriteMarks agent_writes;

  // The registry lock and the registry: alias to the sending side of that
  // agent's stop signal. An alias present means a runner is registered.
  std::mutex runners_mutex;
  std::map<std::string, StopSender> runners;

  // The link lock and the poll token of a device link in progress.
  std::mutex pending_link_mutex;
  std::optional<std::string> pending_link;

  // Serialises the writes of the settings file so that an older copy can never
  // land after a newer one; also guards `backup_owed`.
  std::mutex save_mutex;
  // A settings file was there at start but could not be used: the first save
  // copies it to "tamberlowick.json.bak" before replacing it.
  bool backup_owed = false;

  // Told after every save of the settings from elsewhere than the window's
  // own commands (SaveOrigin), written or not (the live settings changed
  // either way), on the saving thread and with none of these locks held, so
  // that the window can read them again. Set once, before any other thread
  // uses the state.
  std::function<void()> settings_changed;
};

}  // namespace tw
