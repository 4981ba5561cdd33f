#include "platform/secret_service_store.h"

#include <libsecret/secret.h>

#include <memory>
#include <string>

#include "platform/cancel_at_deadline.h"
#include "util/utf8.h"

namespace tw {
namespace {

const SecretSchema& credential_schema() {
  static const SecretSchema schema = [] {
    SecretSchema made{};
    made.name = kCredentialSchemaName.data();
    made.flags = SECRET_SCHEMA_NONE;
    made.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    made.attributes[1] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return made;
  }();
  return schema;
}

struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using Error = std::unique_ptr<GError, ErrorFree>;

struct ItemListFree {
  void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ItemListFree>;

struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using Value = std::unique_ptr<SecretValue, ValueUnref>;

// Attribute values travel over D-Bus, which wants UTF-8 without zero bytes;
// user names are "#cuenta" or aliases, so anything else is a caller's mistake.
bool usable_user(std::string_view user) {
  return is_valid_utf8(user) && user.find('\0') == std::string_view::npos;
}

Attributes entry_attributes(std::string_view user) {
  GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(table, g_strdup("service"),
                      g_strndup(kCredentialService.data(), kCredentialService.size()));
  g_hash_table_insert(table, g_strdup("user"), g_strndup(user.data(), user.size()));
  return Attributes(table);
}

}  // namespace

std::optional<std::string> SecretServiceStore::read(std::string_view user) {
  if (!usable_user(user)) return std::nullopt;
  Attributes attributes = entry_attributes(user);
  // No SECRET_SEARCH_UNLOCK: items of a locked collection come back without
  // their secret instead of raising an unlock prompt.
  auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS);
  GError* raw_error = nullptr;
  ItemList items(secret_service_search_sync(nullptr, &credential_schema(), attributes.get(), flags,
                                            nullptr, &raw_error));
  Error error(raw_error);
  if (error) return std::nullopt;
  for (GList* node = items.get(); node != nullptr; node = node->next) {
    auto* item = static_cast<SecretItem*>(node->data);
    if (secret_item_get_locked(item)) continue;
    Value value(secret_item_get_secret(item));
    if (!value) continue;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    std::string text(bytes, length);
    if (is_valid_utf8(text)) return text;
  }
  return std::nullopt;
}

std::expected<void, std::string> SecretServiceStore::store(std::string_view user,
                                                           std::string_view secret) {
  if (!usable_user(user)) return std::unexpected("el nombre de la entrada no es válido");
  // The keyring takes the secret as a zero-terminated text.
  if (secret.find('\0') != std::string_view::npos) {
    return std::unexpected("el secreto contiene un byte nulo");
  }
  Attributes attributes = entry_attributes(user);
  std::string label = credential_label(user);
  std::string password(secret);
  // The keyring copies what it is given as the call starts, so a call left
  // behind at the deadline never refers to these locals afterwards.
  auto outcome = call_until_deadline(
      clock_, kPromptLimit,
      [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
        secret_password_storev(&credential_schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                               label.c_str(), password.c_str(), cancellable, callback, data);
      },
      &secret_password_store_finish);
  if (!outcome) return std::unexpected("el llavero siguió bloqueado durante 2 minutos");
  if (*outcome) return {};
  if (!outcome->error().empty()) return std::unexpected(outcome->error());
  return std::unexpected("el llavero rechazó la escritura");
}

void SecretServiceStore::remove(std::string_view user) {
  if (!usable_user(user)) return;
  Attributes attributes = entry_attributes(user);
  call_until_deadline(
      clock_, kPromptLimit,
      [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
        secret_password_clearv(&credential_schema(), attributes.get(), cancellable, callback, data);
      },
      &secret_password_clear_finish);
}

}  // namespace tw
