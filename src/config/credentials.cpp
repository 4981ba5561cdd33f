#include "config/credentials.h"

#include "platform/platform_name.h"
#include "util/http.h"
#include "util/utf8.h"

namespace tw {
namespace {

bool is_key_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

std::optional<std::string> read_device_token(CredentialStore& store) {
  return store.read(kAccountUser);
}

std::optional<std::string> read_agent_key(CredentialStore& store, std::string_view alias) {
  return store.read(alias);
}

std::expected<void, std::string> store_device_token(CredentialStore& store,
                                                    std::string_view token) {
  // The token later travels in a header, where a control byte would inject another.
  if (token.size() < 4 || token.size() > 80 || !token.starts_with("tmd_") ||
      !is_safe_header_text(token)) {
    return std::unexpected("El servidor devolvió un token de vinculación inesperado.");
  }
  if (auto stored = store.store(kAccountUser, token); !stored) {
    return std::unexpected("No se pudo guardar la vinculación en " + std::string(kPlatformName) +
                           ": " + stored.error());
  }
  return {};
}

std::expected<std::string_view, std::string> checked_agent_key(std::string_view key) {
  std::string_view trimmed = is_valid_utf8(key) ? trim(key) : key;
  // Every accepted character is ASCII, so bytes and characters count the same.
  bool well_formed = trimmed.starts_with("tmk_") && trimmed.size() >= 44 && trimmed.size() <= 64;
  for (char c : trimmed) well_formed = well_formed && is_key_character(c);
  if (!well_formed) {
    return std::unexpected(
        "La llave debe ser la que muestra el panel al crear el agente (empieza por tmk_).");
  }
  return trimmed;
}

std::expected<void, std::string> store_agent_key(CredentialStore& store, std::string_view alias,
                                                 std::string_view key) {
  auto trimmed = checked_agent_key(key);
  if (!trimmed) return std::unexpected(std::move(trimmed.error()));
  if (auto stored = store.store(alias, *trimmed); !stored) {
    return std::unexpected("No se pudo guardar la llave en " + std::string(kPlatformName) + ": " +
                           stored.error());
  }
  return {};
}

void delete_secret(CredentialStore& store, std::string_view user) {
  store.remove(user);
}

}  // namespace tw
