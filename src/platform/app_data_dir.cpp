/*
 * Works out the per-user settings folder from XDG_CONFIG_HOME, then HOME, then the home recorded
 * in the password database, and creates it. The choice itself is a pure function of those three
 * values, so it can be tested without the environment or the disk. Only app_data_dir reads the
 * environment and creates folders.
 */
#include "platform/app_data_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/private_files.h"

namespace tw {
namespace {

std::optional<std::string_view> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

// A folder counts only when it is set, non-empty and absolute; otherwise the next source is tried.
bool usable(std::optional<std::string_view> folder) {
  return folder && !folder->empty() && folder->front() == '/';
}

// The home folder recorded for this user's account, for when HOME is unset.
std::optional<std::string> account_home_folder() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives −1 when the system sets no bound, and a 16384-byte buffer is used then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // When there is no entry, getpwuid_r can return 0 with found left null, so both are checked, and
  // so is a missing home field.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_dir) {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

}  // namespace

std::expected<std::filesystem::path, std::string> app_data_dir_for(
    std::optional<std::string_view> xdg_config_home, std::optional<std::string_view> home,
    std::optional<std::string_view> account_home) {
  std::filesystem::path base;
  if (usable(xdg_config_home)) {
    base = std::filesystem::path(*xdg_config_home);
  } else if (usable(home)) {
    base = std::filesystem::path(*home) / ".config";
  } else if (usable(account_home)) {
    base = std::filesystem::path(*account_home) / ".config";
  } else {
    return std::unexpected(
        "No se encontró la carpeta de configuración del usuario (HOME no está definida).");
  }
  return base / kAppIdentifier;
}

std::expected<std::filesystem::path, std::string> app_data_dir() {
  auto home = environment("HOME");
  std::optional<std::string> account_home;
  // The password database is read only when HOME is unusable.
  if (!usable(home)) account_home = account_home_folder();
  auto folder = app_data_dir_for(environment("XDG_CONFIG_HOME"), home, account_home);
  // When no source is usable, the error is returned before anything is created on disk.
  if (!folder) return folder;
  if (auto made = create_private_folders(*folder); !made) {
    return std::unexpected("No se pudo crear la carpeta " + folder->string() + ": " + made.error());
  }
  return folder;
}

}  // namespace tw
