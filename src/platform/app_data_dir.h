// The per-user folder where the program keeps its settings and files:
// $XDG_CONFIG_HOME (or ~/.config) joined with the application identifier.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tw {

// The application identifier; also the name of the application-data folder.
inline constexpr std::string_view kAppIdentifier = "app.tamberlowick.desktop";

// Where the folder is for the given environment values (unset passed as
// nothing), without touching the disk. As the XDG rules say, an empty or
// relative XDG_CONFIG_HOME is ignored; so is an empty or relative HOME, in
// which case `account_home` (the home folder of the user's account) is used.
std::expected<std::filesystem::path, std::string> app_data_dir_for(
    std::optional<std::string_view> xdg_config_home, std::optional<std::string_view> home,
    std::optional<std::string_view> account_home);

// The folder for this process's environment, created with mode 0700 (and any
// missing ancestors) when it does not exist yet. The error says why the folder
// could not be found or made.
std::expected<std::filesystem::path, std::string> app_data_dir();

}  // namespace tw
