// The settings of this computer, as kept in "tamberlowick.json". Secrets never
// enter this model: the device token and the agent keys live in the credential
// store. Member names are the JSON keys of the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

// The service used until the user configures another one.
inline constexpr std::string_view default_server = "https://orquestador.tamberlowick.app";

// The settings file inside the application-data folder.
inline constexpr std::string_view kSettingsFileName = "tamberlowick.json";

// One agent of this computer. Only `alias` and `provider` are required in the
// JSON; the others take the defaults below. Nothing here is validated: see
// validate_agent.
struct AgentConfig {
  std::string alias{};
  std::string provider{};              // "claude", "codex", "opencode", "ollama" or "echo"
  std::string model{};                 // empty: the provider's default
  std::string conversation{};          // empty: every conversation; else the only one followed
  std::vector<std::string> folders{};  // authorised folders, read only
  std::string mode = "chat";           // "chat", "attach" or "read"
  std::string role{};
  bool lead = false;
  bool autostart = true;
  bool web = false;
  std::uint64_t everySecs = 4;
  std::uint64_t timeoutSecs = 600;

  bool operator==(const AgentConfig&) const = default;
};

// The account this computer is linked to. The link counts only while `server`
// equals the configured server.
struct Account {
  std::string alias{};
  std::string name{};
  std::string email{};
  std::string role{};
  std::string deviceId{};
  std::string server{};

  bool operator==(const Account&) const = default;
};

struct AppConfig {
  std::string server{default_server};
  std::string codexBin{};             // empty: unset
  std::vector<AgentConfig> agents{};  // in the order they were first saved
  std::optional<Account> account{};   // absent while unlinked

  bool operator==(const AppConfig&) const = default;
};

}  // namespace tw
