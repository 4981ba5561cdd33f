// Links the computer of a test to the fake service's owner: a device token
// stored in the credential store and an account for the configured server.
#pragma once

#include <string>

#include "config/app_state.h"
#include "platform/credential_store.h"
#include "support/fake_service.h"

namespace tw::test {

// Returns the device token.
std::string link_computer(FakeService& service, AppState& state, CredentialStore& store);

}  // namespace tw::test
