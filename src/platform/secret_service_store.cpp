#include "platform/secret_service_store.h"

// The search that answers item paths split into unlocked and locked ones is
// in the part of libsecret's interface that it marks as subject to change.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <memory>
#include <string>
#include <vector>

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

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using Service = std::unique_ptr<SecretService, ObjectUnref>;
using Item = std::unique_ptr<SecretItem, ObjectUnref>;

struct PathsFree {
  void operator()(gchar** paths) const { g_strfreev(paths); }
};
using Paths = std::unique_ptr<gchar*, PathsFree>;

std::vector<std::string> path_list(const Paths& paths) {
  std::vector<std::string> list;
  for (gchar** path = paths.get(); path != nullptr && *path != nullptr; ++path)
    list.emplace_back(*path);
  return list;
}

// The "user" attribute of the item at `path`, read through an item object
// (which costs the keyring a few calls), or nothing.
std::optional<std::string> user_of_item(SecretService* service, const std::string& path) {
  GError* raw_error = nullptr;
  Item item(secret_item_new_for_dbus_path_sync(service, path.c_str(), SECRET_ITEM_NONE, nullptr,
                                               &raw_error));
  Error error(raw_error);
  if (!item) return std::nullopt;
  Attributes attributes(secret_item_get_attributes(item.get()));
  if (!attributes) return std::nullopt;
  const auto* user = static_cast<const char*>(g_hash_table_lookup(attributes.get(), "user"));
  if (user == nullptr) return std::nullopt;
  return std::string(user);
}

struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using Value = std::unique_ptr<SecretValue, ValueUnref>;

// Attribute values travel over D-Bus, which wants UTF-8 without zero bytes;
// user names are "#cuenta" or aliases, so anything else is a caller's mistake.
bool usable_user(std::string_view user) {
  return is_valid_utf8(user) && user.find('\0') == std::string_view::npos;
}

Attributes service_attributes() {
  GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(table, g_strdup("service"),
                      g_strndup(kCredentialService.data(), kCredentialService.size()));
  return Attributes(table);
}

Attributes entry_attributes(std::string_view user) {
  Attributes table = service_attributes();
  g_hash_table_insert(table.get(), g_strdup("user"), g_strndup(user.data(), user.size()));
  return table;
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

std::set<std::string, std::less<>> SecretServiceStore::stored_users() {
  std::set<std::string, std::less<>> users;
  GError* raw_error = nullptr;
  Service service(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw_error));
  Error error(raw_error);
  if (!service) return users;
  // One search that neither unlocks (so it never prompts) nor loads secrets.
  // The keyring itself says which items are locked: those count as absent.
  Attributes attributes = service_attributes();
  gchar** raw_unlocked = nullptr;
  gchar** raw_locked = nullptr;
  bool found = secret_service_search_for_dbus_paths_sync(service.get(), &credential_schema(),
                                                         attributes.get(), nullptr, &raw_unlocked,
                                                         &raw_locked, &raw_error);
  error.reset(raw_error);
  Paths unlocked_paths(raw_unlocked);
  Paths locked_paths(raw_locked);
  if (!found || error) return users;
  const auto unlocked = path_list(unlocked_paths);
  const auto locked = path_list(locked_paths);

  // An item's path and its user name stay paired for the item's life, so the
  // pair is remembered: reading an item's attributes costs far more than the
  // search. Items that left the keyring are forgotten.
  std::vector<std::string> unknown;
  {
    std::lock_guard lock(users_mutex_);
    std::map<std::string, std::string, std::less<>> present;
    for (const auto* list : {&unlocked, &locked}) {
      for (const auto& path : *list) {
        auto known = user_of_path_.find(path);
        if (known != user_of_path_.end()) {
          if (list == &unlocked) users.insert(known->second);
          present.insert(*known);
        } else if (list == &unlocked) {
          unknown.push_back(path);
        }
      }
    }
    user_of_path_.swap(present);
  }
  for (const auto& path : unknown) {
    auto user = user_of_item(service.get(), path);
    if (!user) continue;
    users.insert(*user);
    std::lock_guard lock(users_mutex_);
    user_of_path_.insert_or_assign(path, *user);
  }
  return users;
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
