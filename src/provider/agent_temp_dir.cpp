#include "provider/agent_temp_dir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <vector>

#include "util/utf8.h"

namespace tw {

namespace {

constexpr const char* kAppFolder = "app.tamberlowick.desktop";

// The value of an environment variable when it names an absolute path.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> home_folder() {
  if (auto home = absolute_env("HOME")) return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

// Makes `folder` when it is missing, for this user only; an existing folder of
// this user with a wider mode is narrowed. Anything else is left for the check.
void make_private(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) == 0) return;
  struct stat info {};
  if (errno == EEXIST && ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
      info.st_uid == ::geteuid() && (info.st_mode & 077) != 0) {
    ::chmod(folder.c_str(), 0700);
  }
}

std::expected<void, std::string> check_one(const std::filesystem::path& folder) {
  auto fail = [&](std::string_view reason) -> std::expected<void, std::string> {
    return std::unexpected("La carpeta temporal del agente " + utf8_lossy(folder.string()) +
                           " no es privada: " + std::string(reason) + ".");
  };
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) {
    return fail(std::system_category().message(errno));
  }
  if (S_ISLNK(info.st_mode)) return fail("es un enlace");
  if (!S_ISDIR(info.st_mode)) return fail("no es una carpeta");
  if (info.st_uid != ::geteuid()) return fail("pertenece a otro usuario");
  if ((info.st_mode & 077) != 0) return fail("otros usuarios pueden entrar en ella");
  return {};
}

}  // namespace

std::filesystem::path agent_temp_root() {
  if (auto runtime = absolute_env("XDG_RUNTIME_DIR")) return *runtime / kAppFolder;
  if (auto cache = absolute_env("XDG_CACHE_HOME")) return *cache / kAppFolder;
  if (auto home = home_folder()) return *home / ".cache" / kAppFolder;
  return {};
}

std::filesystem::path agent_temp_dir(std::string_view alias) {
  std::filesystem::path root = agent_temp_root();
  // Saved aliases never hold a "/", but a hand-edited settings file might:
  // such a name must not lead outside the private root.
  if (root.empty() || alias.find('/') != std::string_view::npos ||
      alias.find('\0') != std::string_view::npos) {
    return {};
  }
  std::filesystem::path folder = root / ("tamberlowick-" + std::string(alias));
  std::error_code ignored;
  std::filesystem::create_directories(root.parent_path(), ignored);
  make_private(root);
  make_private(folder);
  return folder;
}

std::expected<void, std::string> check_private_folder(const std::filesystem::path& folder) {
  if (folder.empty() || !folder.is_absolute()) {
    return std::unexpected(
        std::string("No hay una carpeta privada para los archivos temporales del agente (revisa "
                    "XDG_RUNTIME_DIR, HOME y el alias)."));
  }
  if (auto root = check_one(folder.parent_path()); !root) return root;
  return check_one(folder);
}

}  // namespace tw
