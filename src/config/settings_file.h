// The settings file "tamberlowick.json": read once at start, written whole
// after every change.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "config/app_state.h"
#include "config/settings.h"

namespace tw {

// The name of the copy kept of a settings file that could not be used.
inline constexpr std::string_view kSettingsBackupFileName = "tamberlowick.json.bak";

struct LoadedConfig {
  AppConfig config;
  // A file was there but was refused or could not be read; the defaults were
  // used. The file stays as it is until the first save, which backs it up.
  bool broken_file = false;
};

// Reads the settings file; never fails. A missing, unreadable or refused file
// gives the default configuration.
LoadedConfig load_config_file(const std::filesystem::path& config_path);
AppConfig load_config(const std::filesystem::path& config_path);

// Reads the bytes of a settings file. Refuses a UTF-8 byte-order mark, text
// after the object, a key of the records given twice in one object, a missing
// required key, a wrong type (null only for `account`; negative, fractional or
// too large numbers included) and anything that is not JSON. Unknown keys are
// ignored, repeated or not. The error describes the first problem.
std::expected<AppConfig, std::string> parse_settings(std::string_view bytes);

// The file's text: pretty-printed with two spaces, every key written in
// declaration order, no line break after the closing brace.
std::string settings_text(const AppConfig& config);

// Who asks for a save of the settings, which decides whether the window is
// told of it.
enum class SaveOrigin {
  // One of the window's own commands: the page takes the settings from the
  // command's answer (or reads them itself right after it). A word about its
  // own change would have it read them again in the middle of its own steps
  // (a save, then a start), where a read that lands late undoes what the
  // start's answer said.
  page,
  // Anything else (the control endpoint, a command whose answer is not the
  // settings): the window is told ("config-changed") and reads them again.
  elsewhere,
};

// Writes the live configuration of `state` to its `config_path`: copies it
// under the configuration lock, then, under the save lock, creates the folder
// (0700), backs up a broken file once, and replaces the file (0600) through a
// temporary neighbour. The error is the system's text; the in-memory
// configuration keeps its changes either way. Then, for a save from
// elsewhere than the page and with every lock released, calls the state's
// `settings_changed`, whether the file was written or not.
std::expected<void, std::string> save_config(AppState& state, SaveOrigin origin);

}  // namespace tw
