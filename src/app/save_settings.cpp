#include "app/save_settings.h"

#include <mutex>

#include "api/api_client.h"
#include "config/credentials.h"
#include "config/settings_file.h"
#include "util/utf8.h"

namespace tw {

std::expected<void, std::string> save_settings(AppState& state, const std::string& server,
                                               const std::string& codex_bin) {
  if (auto client = ApiClient::create(server, "", ""); !client)
    return std::unexpected(client.error());

  std::string new_server(trim(server));
  while (new_server.ends_with('/')) new_server.pop_back();
  {
    std::lock_guard lock(state.config_mutex);
    if (new_server != state.config.server && state.config.account) {
      // Under the lock, so that no command sees the new server with the old
      // account's token.
      state.config.account.reset();
      delete_secret(state.credentials, kAccountUser);
    }
    state.config.server = std::move(new_server);
    state.config.codexBin = std::string(trim(codex_bin));
  }
  return save_config(state, SaveOrigin::page);
}

}  // namespace tw
