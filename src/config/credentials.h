// The two kinds of secret the service gives this computer: the device token
// of the linked account (under the user name "#cuenta") and one key per agent
// (under its alias). They live in the credential store, never in the settings.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/credential_store.h"

namespace tw {

// The user name of the device token's entry. Aliases never contain '#', so it
// can never be an agent's entry.
inline constexpr std::string_view kAccountUser = "#cuenta";

// The stored device token, unchanged; nothing when none is stored or the store
// cannot be read.
std::optional<std::string> read_device_token(CredentialStore& store);

// The stored key of `alias`, unchanged; nothing when none is stored or the
// store cannot be read.
std::optional<std::string> read_agent_key(CredentialStore& store, std::string_view alias);

// Stores the device token as received (not trimmed): 4 to 80 bytes starting
// with "tmd_", without control bytes.
std::expected<void, std::string> store_device_token(CredentialStore& store, std::string_view token);

// The key trimmed, when it has the form of an agent key: 44 to 64
// characters starting with "tmk_", only ASCII letters, digits, '-' and '_'.
// Otherwise the sentence that asks for the key the panel shows.
std::expected<std::string_view, std::string> checked_agent_key(std::string_view key);

// Stores the key of `alias` after trimming it, when checked_agent_key takes it.
std::expected<void, std::string> store_agent_key(CredentialStore& store, std::string_view alias,
                                                 std::string_view key);

// Deletes the entry of `user` ("#cuenta" or an alias); every failure is ignored.
void delete_secret(CredentialStore& store, std::string_view user);

}  // namespace tw
