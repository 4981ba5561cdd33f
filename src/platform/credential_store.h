// Where the program keeps its secrets (the device token and the agent keys):
// one entry per user name under the service name "Tamberlowick". The system's
// keyring implements it; tests use an in-memory one.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tw {

// The service every entry belongs to.
inline constexpr std::string_view kCredentialService = "Tamberlowick";

// The label an entry shows in keyring tools: the user name, a full stop and
// the service ("#cuenta.Tamberlowick").
std::string credential_label(std::string_view user);

// Implementations are safe to call from any thread at the same time.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The secret stored for `user`. Never fails and never asks the user for
  // anything: a missing entry, a locked keyring, an unreachable store or any
  // other problem reads as nothing.
  virtual std::optional<std::string> read(std::string_view user) = 0;

  // The user names that have an entry, found in one look-up that loads no
  // secret. Never fails and never asks the user for anything:
  // an entry of a locked keyring counts as absent, and any problem gives the
  // empty set.
  virtual std::set<std::string, std::less<>> stored_users() = 0;

  // Creates or replaces the secret of `user`. The error is the store's own
  // description of the failure and never contains the secret. A refused store
  // leaves any earlier secret as it was.
  virtual std::expected<void, std::string> store(std::string_view user,
                                                 std::string_view secret) = 0;

  // Deletes the secret of `user`, if any. Every failure is ignored.
  virtual void remove(std::string_view user) = 0;
};

}  // namespace tw
