// A credential store kept in memory, for tests. It can be told to refuse
// writes (as a keyring that is unreachable would) and to hide every secret (as
// a locked keyring does for reads and look-ups), and lets a test hold whoever
// reads, stores or removes a secret.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/credential_store.h"

namespace tw::test {

class MemoryCredentialStore final : public CredentialStore {
 public:
  std::optional<std::string> read(std::string_view user) override;
  std::set<std::string, std::less<>> stored_users() override;
  std::expected<void, std::string> store(std::string_view user, std::string_view secret) override;
  void remove(std::string_view user) override;

  // While set, every store fails with this description and changes nothing.
  void fail_stores(std::optional<std::string> description);
  // Called at the start of every store, with no lock of the store held: a
  // test holds there whoever is storing (set it before any other thread
  // stores).
  void before_stores(std::function<void()> hook);
  // Called at the start and at the end of every remove, and at the end of
  // every read, with no lock of the store held, as before_stores.
  void before_removes(std::function<void()> hook);
  void after_removes(std::function<void()> hook);
  void after_reads(std::function<void()> hook);
  // While true, every read gives nothing (the secrets are kept).
  void set_locked(bool locked);
  // What is stored for `user`, seen from the test's side (ignores the lock).
  std::optional<std::string> stored(std::string_view user) const;
  // How many reads were asked for.
  int read_count() const;
  // How many look-ups of the stored users were asked for.
  int search_count() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> secrets_;
  std::optional<std::string> store_failure_;
  std::function<void()> before_store_;
  std::function<void()> before_remove_;
  std::function<void()> after_remove_;
  std::function<void()> after_read_;
  bool locked_ = false;
  int reads_ = 0;
  int searches_ = 0;
};

}  // namespace tw::test
