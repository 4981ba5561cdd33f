#include "support/linked_computer.h"

#include <mutex>

#include <gtest/gtest.h>

#include "config/credentials.h"

namespace tw::test {

std::string link_computer(FakeService& service, AppState& state, CredentialStore& store) {
  std::string token = service.add_device();
  EXPECT_TRUE(store_device_token(store, token).has_value());
  std::lock_guard lock(state.config_mutex);
  state.config.account = Account{.alias = "ana",
                                 .name = "Ana",
                                 .email = "ana@example.test",
                                 .role = "owner",
                                 .deviceId = "dev-1",
                                 .server = state.config.server};
  return token;
}

}  // namespace tw::test
