#include "config/app_state.h"

#include "config/settings_file.h"

namespace tw {

AppState::AppState(std::filesystem::path config_path, LoadedConfig loaded,
                   CredentialStore& credentials)
    : config_path(std::move(config_path)),
      credentials(credentials),
      config(std::move(loaded.config)),
      backup_owed(loaded.broken_file) {}

AppState::AppState(std::filesystem::path config_path, AppConfig config,
                   CredentialStore& credentials)
    : config_path(std::move(config_path)), credentials(credentials), config(std::move(config)) {}

}  // namespace tw
