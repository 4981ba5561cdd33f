#include "support/memory_credential_store.h"

namespace tw::test {

std::optional<std::string> MemoryCredentialStore::read(std::string_view user) {
  std::optional<std::string> secret;
  {
    std::lock_guard lock(mutex_);
    ++reads_;
    auto it = secrets_.find(user);
    if (!locked_ && it != secrets_.end()) secret = it->second;
  }
  if (after_read_) after_read_();
  return secret;
}

std::set<std::string, std::less<>> MemoryCredentialStore::stored_users() {
  std::lock_guard lock(mutex_);
  ++searches_;
  std::set<std::string, std::less<>> users;
  if (locked_) return users;
  for (const auto& [user, secret] : secrets_) users.insert(user);
  return users;
}

std::expected<void, std::string> MemoryCredentialStore::store(std::string_view user,
                                                              std::string_view secret) {
  if (before_store_) before_store_();
  std::lock_guard lock(mutex_);
  if (store_failure_) return std::unexpected(*store_failure_);
  secrets_.insert_or_assign(std::string(user), std::string(secret));
  return {};
}

void MemoryCredentialStore::remove(std::string_view user) {
  if (before_remove_) before_remove_();
  {
    std::lock_guard lock(mutex_);
    auto it = secrets_.find(user);
    if (it != secrets_.end()) secrets_.erase(it);
  }
  if (after_remove_) after_remove_();
}

void MemoryCredentialStore::before_stores(std::function<void()> hook) {
  before_store_ = std::move(hook);
}

void MemoryCredentialStore::before_removes(std::function<void()> hook) {
  before_remove_ = std::move(hook);
}

void MemoryCredentialStore::after_removes(std::function<void()> hook) {
  after_remove_ = std::move(hook);
}

void MemoryCredentialStore::after_reads(std::function<void()> hook) {
  after_read_ = std::move(hook);
}

void MemoryCredentialStore::fail_stores(std::optional<std::string> description) {
  std::lock_guard lock(mutex_);
  store_failure_ = std::move(description);
}

void MemoryCredentialStore::set_locked(bool locked) {
  std::lock_guard lock(mutex_);
  locked_ = locked;
}

std::optional<std::string> MemoryCredentialStore::stored(std::string_view user) const {
  std::lock_guard lock(mutex_);
  auto it = secrets_.find(user);
  if (it == secrets_.end()) return std::nullopt;
  return it->second;
}

int MemoryCredentialStore::read_count() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

int MemoryCredentialStore::search_count() const {
  std::lock_guard lock(mutex_);
  return searches_;
}

}  // namespace tw::test
