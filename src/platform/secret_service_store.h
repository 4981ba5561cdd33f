// The credential store on the desktop keyring, through the Secret Service
// (libsecret). Each entry is an item of the schema
// "app.tamberlowick.desktop.Credential" with the attributes service =
// "Tamberlowick" and user = the user name, labelled "<user>.Tamberlowick".
// These names are fixed for good: changing them would orphan every stored key.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "platform/credential_store.h"
#include "util/clock.h"

namespace tw {

inline constexpr std::string_view kCredentialSchemaName = "app.tamberlowick.desktop.Credential";

class SecretServiceStore final : public CredentialStore {
 public:
  // How long a store or a delete waits for the user to answer an unlock
  // prompt of a locked keyring before it gives up.
  static constexpr std::chrono::minutes kPromptLimit{2};

  explicit SecretServiceStore(Clock& clock = real_clock()) : clock_(clock) {}

  // Searches without unlocking, so a locked keyring reads as nothing at once.
  std::optional<std::string> read(std::string_view user) override;
  // One search of every entry of the service, without loading secrets or
  // unlocking; the user name comes from each item's attributes, read once
  // per item and remembered.
  std::set<std::string, std::less<>> stored_users() override;
  // Writes to the default collection, replacing an item of the same user.
  std::expected<void, std::string> store(std::string_view user, std::string_view secret) override;
  void remove(std::string_view user) override;

 private:
  Clock& clock_;
  std::mutex users_mutex_;  // guards the map below, never held across a keyring call
  // Item path to the item's user name, for the items the last search found.
  std::map<std::string, std::string, std::less<>> user_of_path_;
};

}  // namespace tw
