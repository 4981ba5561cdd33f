/*
 * Checks the credential functions against an in-memory store: which agent keys and device tokens
 * are accepted and exactly what gets stored, how a refusal or a failing store leaves earlier
 * entries intact, and that reads return whatever the store holds or nothing.
 */
#include "config/credentials.h"

#include <gtest/gtest.h>

#include "support/memory_credential_store.h"

namespace tw {
namespace {

// Both refusal texts are compared whole, so any change to the wording in the code under test must
// be made here too.
constexpr const char* kKeyMessage =
    "La llave debe ser la que muestra el panel al crear el agente (empieza por tmk_).";
constexpr const char* kTokenMessage = "El servidor devolvió un token de vinculación inesperado.";

// A well-formed key of `length` characters.
std::string key_of_length(std::size_t length) {
  // Precondition: length is at least 4, since the unsigned subtraction would otherwise wrap; every
  // caller passes 43 or more.
  return "tmk_" + std::string(length - 4, 'a');
}

TEST(StoreAgentKey, AcceptsOnlyTheKeyForm) {
  struct Case {
    const char* name;
    std::string key;
    std::optional<std::string> stored;  // nothing: refused
  };
  const std::string k44 = key_of_length(44);
  // Worked lengths: "every allowed character" is 4 + 6 + 6 + 4 + 2 = 22 characters plus 22 'Q' =
  // 44, the shortest accepted length, while the space, dot, control-byte and tab cases are 44 or
  // 45 long. The trimming cases show that trimming comes before the checks and also removes U+00A0
  // and U+3000, while the tab case shows white space inside the key is refused.
  const Case cases[] = {
      {"44 characters", k44, k44},
      {"64 characters", key_of_length(64), key_of_length(64)},
      {"43 characters", key_of_length(43), std::nullopt},
      {"65 characters", key_of_length(65), std::nullopt},
      {"every allowed character", "tmk_ABCXYZabcxyz0189-_" + std::string(22, 'Q'),
       "tmk_ABCXYZabcxyz0189-_" + std::string(22, 'Q')},
      {"spaces around are trimmed", "  " + k44 + " ", k44},
      {"line breaks around are trimmed", "\n" + k44 + "\r\n", k44},
      {"Unicode white space around is trimmed", "\u00A0" + k44 + "\u3000", k44},
      {"a space inside", "tmk_" + std::string(20, 'a') + " " + std::string(20, 'a'), std::nullopt},
      {"prefix in capitals", "TMK_" + std::string(40, 'a'), std::nullopt},
      {"no prefix", std::string(44, 'a'), std::nullopt},
      {"a dot", "tmk_" + std::string(39, 'a') + ".", std::nullopt},
      {"a non-ASCII letter", "tmk_" + std::string(38, 'a') + "ñ", std::nullopt},
      {"a control byte inside", "tmk_" + std::string(20, 'a') + "\x7F" + std::string(19, 'a'),
       std::nullopt},
      {"a tab inside", "tmk_" + std::string(20, 'a') + "\t" + std::string(19, 'a'), std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    // A new store per case, so a key stored by an earlier accepted case cannot show up as stored
    // for a refused one.
    test::MemoryCredentialStore store;
    auto result = store_agent_key(store, "ana", c.key);
    if (c.stored) {
      // Google Test builds the streamed message only when the check fails, so result.error() is
      // read only when there is no value.
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error();
      EXPECT_EQ(store.stored("ana"), c.stored) << c.name;
    } else {
      // ASSERT stops the whole test, skipping the remaining cases, rather than letting the next
      // line read error() from a result that holds a value.
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), kKeyMessage) << c.name;
      EXPECT_EQ(store.stored("ana"), std::nullopt) << c.name;
    }
  }
}

TEST(StoreDeviceToken, AcceptsOnlyTheTokenForm) {
  struct Case {
    const char* name;
    std::string token;
    bool accepted;
  };
  // The limits count bytes, not characters: 4 + 38 'x' + 19 two-byte 'ñ' = 80 bytes in 61
  // characters passes, and one more 'x' gives 81 and fails. A tab passes while line feed, carriage
  // return, zero and delete bytes are refused, and a trailing space is stored, so nothing is
  // trimmed.
  const Case cases[] = {
      {"the prefix alone", "tmd_", true},
      {"80 bytes", "tmd_" + std::string(76, 'x'), true},
      {"81 bytes", "tmd_" + std::string(77, 'x'), false},
      {"3 bytes", "tmd", false},
      {"a trailing space is kept", "tmd_abc ", true},
      {"a tab is allowed", "tmd_a\tb", true},
      {"80 bytes in 61 characters", "tmd_" + std::string(38, 'x') + "ñññññññññññññññññññ", true},
      {"81 bytes in 62 characters", "tmd_" + std::string(39, 'x') + "ñññññññññññññññññññ", false},
      {"prefix in capitals", "TMD_abc", false},
      {"a space before the prefix", " tmd_abc", false},
      {"a line break", "tmd_abc\n", false},
      {"a carriage return inside", "tmd_a\rb", false},
      {"a zero byte", std::string("tmd_a\0b", 7), false},
      {"a delete byte", "tmd_a\x7F", false},
  };
  for (const auto& c : cases) {
    test::MemoryCredentialStore store;
    auto result = store_device_token(store, c.token);
    if (c.accepted) {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error();
      EXPECT_EQ(store.stored("#cuenta"), c.token) << c.name;  // exactly as received
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), kTokenMessage) << c.name;
      EXPECT_EQ(store.stored("#cuenta"), std::nullopt) << c.name;
    }
  }
}

TEST(CredentialEntries, StoreFailuresNameThePlatformAndKeepTheOldSecret) {
  test::MemoryCredentialStore store;
  const std::string old_key = key_of_length(50);
  ASSERT_TRUE(store_agent_key(store, "ana", old_key).has_value());
  ASSERT_TRUE(store_device_token(store, "tmd_old").has_value());

  // From here every store call fails with this text; the expected errors show it is appended after
  // a prefix naming the platform, so these expectations hold only on Linux.
  store.fail_stores("the keyring is not available");
  auto key = store_agent_key(store, "ana", key_of_length(44));
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error(), "No se pudo guardar la llave en Linux: the keyring is not available");
  auto token = store_device_token(store, "tmd_new");
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error(),
            "No se pudo guardar la vinculación en Linux: the keyring is not available");

  // A failed store must neither remove nor overwrite the entry saved before it.
  EXPECT_EQ(read_agent_key(store, "ana"), old_key);
  EXPECT_EQ(read_device_token(store), "tmd_old");
}

TEST(CredentialEntries, ReadsGiveNothingWhenAbsentDeletedOrUnreadable) {
  test::MemoryCredentialStore store;
  EXPECT_EQ(read_agent_key(store, "never"), std::nullopt);
  EXPECT_EQ(read_device_token(store), std::nullopt);

  ASSERT_TRUE(store_agent_key(store, "ana", key_of_length(44)).has_value());
  ASSERT_TRUE(store_device_token(store, "tmd_x").has_value());
  // The device token's entry and an agent's entry are separate.
  EXPECT_EQ(read_agent_key(store, "ana"), key_of_length(44));
  EXPECT_EQ(read_device_token(store), "tmd_x");

  // A locked store stands for one that cannot be read: reads give nothing rather than an error.
  store.set_locked(true);
  EXPECT_EQ(read_agent_key(store, "ana"), std::nullopt);
  EXPECT_EQ(read_device_token(store), std::nullopt);
  store.set_locked(false);

  delete_secret(store, "ana");
  EXPECT_EQ(read_agent_key(store, "ana"), std::nullopt);
  EXPECT_EQ(read_device_token(store), "tmd_x");
  delete_secret(store, "#cuenta");
  EXPECT_EQ(read_device_token(store), std::nullopt);
  delete_secret(store, "never-stored");  // nothing to delete: nothing happens
}

TEST(CredentialEntries, ReadsReturnTheSecretUnchecked) {
  // What another tool left in the store is passed on as it is.
  test::MemoryCredentialStore store;
  // Written straight into the store, bypassing store_agent_key, so no check or trimming ran; the
  // read must not trim or check it either.
  ASSERT_TRUE(store.store("ana", " not a key ").has_value());
  EXPECT_EQ(read_agent_key(store, "ana"), " not a key ");
}

}  // namespace
}  // namespace tw
