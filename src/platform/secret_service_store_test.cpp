/*
 * Checks SecretServiceStore against a real Secret Service and against a missing session bus. A
 * probe asks the bus daemon whether the secrets name is owned now or can be activated. The
 * round-trip test skips when neither holds. Otherwise it stores, reads, replaces and removes
 * secrets for a fresh user name. It then uses libsecret's own search, with no schema filter, to
 * see one item per user with a fixed label and schema.
 */
#include "platform/secret_service_store.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>

namespace tw {
namespace {

// Whether a Secret Service owns, or can be started for, its name on the
// session bus. scripts/test runs one (an unlocked gnome-keyring).
bool secret_service_reachable() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  bool reachable = false;
  // Either answer is enough: a name that is owned now, or one the bus daemon can start on demand.
  // A call that fails just leaves reachable as it was.
  for (const char* method : {"NameHasOwner", "ListActivatableNames"}) {
    bool has_argument = std::string_view(method) == "NameHasOwner";
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
        has_argument ? g_variant_new("(s)", "org.freedesktop.secrets") : nullptr, nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply == nullptr) continue;
    if (has_argument) {
      gboolean owned = FALSE;
      g_variant_get(reply, "(b)", &owned);
      reachable = reachable || owned;
    } else {
      GVariantIter* names = nullptr;
      const gchar* name = nullptr;
      g_variant_get(reply, "(as)", &names);
      // The "&s" format borrows each string from the reply without copying, so name is valid only
      // until the reply is released below.
      while (g_variant_iter_next(names, "&s", &name)) {
        reachable = reachable || std::string_view(name) == "org.freedesktop.secrets";
      }
      g_variant_iter_free(names);
    }
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return reachable;
}

// Process id plus a random unsigned number, for example "tw-test-4242-123456789", so two runs
// against the same keyring are very unlikely to share a user name.
std::string unique_user() {
  std::random_device random;
  return "tw-test-" + std::to_string(::getpid()) + "-" + std::to_string(random());
}

struct StoredItem {
  std::string label;
  std::string schema;
};

// Every item of the keyring whose attributes name this user of our service,
// whatever schema it has, seen through libsecret's own search.
std::vector<StoredItem> items_of(const std::string& user) {
  // The table is created with no destroy functions, so it owns neither keys nor values; the
  // literals and user.c_str() only need to live until the search returns.
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>("Tamberlowick"));
  g_hash_table_insert(attributes, const_cast<char*>("user"), const_cast<char*>(user.c_str()));
  // SECRET_SEARCH_ALL returns every match instead of only the first, so a duplicate item for this
  // user, under any schema, would show up as a second entry.
  GList* found =
      secret_service_search_sync(nullptr, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, nullptr);
  std::vector<StoredItem> items;
  for (GList* node = found; node != nullptr; node = node->next) {
    auto* item = static_cast<SecretItem*>(node->data);
    StoredItem seen;
    gchar* label = secret_item_get_label(item);
    seen.label = label ? label : "";
    g_free(label);
    GHashTable* item_attributes = secret_item_get_attributes(item);
    if (auto* schema =
            static_cast<const char*>(g_hash_table_lookup(item_attributes, "xdg:schema"))) {
      seen.schema = schema;
    }
    g_hash_table_unref(item_attributes);
    items.push_back(seen);
  }
  g_list_free_full(found, g_object_unref);
  g_hash_table_unref(attributes);
  return items;
}

TEST(SecretServiceStore, StoresReadsReplacesAndDeletesARealSecret) {
  if (!secret_service_reachable()) {
    GTEST_SKIP() << "no Secret Service on the session bus (bash scripts/test starts one)";
  }
  SecretServiceStore store;
  const std::string user = unique_user();
  EXPECT_EQ(store.read(user), std::nullopt);

  EXPECT_FALSE(store.stored_users().contains(user));

  auto first = store.store(user, "tmk_first-secret");
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(store.read(user), "tmk_first-secret");
  EXPECT_TRUE(store.stored_users().contains(user));

  // A leading space, a non-ASCII letter and a trailing tab must come back byte for byte, so the
  // store may not trim or re-encode the value.
  auto second = store.store(user, " second secret, ñ and a tab\t");
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(store.read(user), " second secret, ñ and a tab\t");

  // One item, under the names that must never change.
  auto items = items_of(user);
  // Replacing must overwrite the existing item; a second item here means store added one rather
  // than replacing it.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].label, user + ".Tamberlowick");
  EXPECT_EQ(items[0].schema, "app.tamberlowick.desktop.Credential");

  // Another user's entry is a different item.
  EXPECT_EQ(store.read(user + "-other"), std::nullopt);
  ASSERT_TRUE(store.store(user + "-other", "tmk_other").has_value());
  auto both = store.stored_users();
  EXPECT_TRUE(both.contains(user) && both.contains(user + "-other"));

  store.remove(user);
  EXPECT_EQ(store.read(user), std::nullopt);
  auto left = store.stored_users();
  EXPECT_FALSE(left.contains(user));
  EXPECT_TRUE(left.contains(user + "-other"));
  store.remove(user + "-other");
  EXPECT_FALSE(store.stored_users().contains(user + "-other"));
  EXPECT_TRUE(items_of(user).empty());
  store.remove(user);  // nothing left to delete: nothing happens
}

TEST(SecretServiceStoreDeathTest, WithoutASessionBusReadsNothingAndRefusesStores) {
  // A fresh process, so that no bus connection of an earlier test is cached.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child points the session bus at a socket that does not exist and runs every store call. It
  // prints what it saw and exits 0 only when reads found nothing, store failed and its error text
  // is non-empty. The parent requires both that exit code and the matching stderr line, where ".+"
  // demands a description.
  EXPECT_EXIT(
      {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tw-test-bus", 1);
        SecretServiceStore store;
        bool read_nothing = !store.read("someone").has_value() && store.stored_users().empty();
        auto stored = store.store("someone", "tmk_secret");
        store.remove("someone");
        std::fprintf(stderr, "read_nothing=%d refused=%d description=%s\n", read_nothing,
                     !stored.has_value(), stored ? "" : stored.error().c_str());
        std::_Exit(read_nothing && !stored && !stored.error().empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "read_nothing=1 refused=1 description=.+");
}

}  // namespace
}  // namespace tw
