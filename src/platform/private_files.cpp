#include "platform/private_files.h"

#include "platform/file_descriptor.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace tw {
namespace {

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// The temporary neighbour's name before mkostemp's six random characters.
std::string temp_prefix(const std::filesystem::path& path) {
  return "." + path.filename().string() + ".tmp-";
}

// The writers' lock of a folder: an exclusive flock on the folder itself. Every
// write into the folder takes it, in this process and in any other (each call
// opens the folder anew, and a flock belongs to that one opening), and the
// system drops it when its holder dies. Not held when the folder cannot be
// opened or locked: the write then goes ahead without clearing leftovers.
FileDescriptor lock_folder(const std::filesystem::path& folder) {
  FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return fd;
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return FileDescriptor();
  }
  return fd;
}

bool is_temp_suffix(std::string_view suffix) {
  if (suffix.size() != 6) return false;
  for (char c : suffix) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

// Removes the temporary neighbours of `path` that a writer killed between its
// write and its rename left behind. Called under the folder's writers' lock,
// so none of them belongs to a write still going on. Only regular files of
// this user with exactly the temporary name pattern are removed.
void remove_leftover_temps(int folder_fd, const std::filesystem::path& path) {
  int listing_fd = ::dup(folder_fd);
  if (listing_fd < 0) return;
  DIR* listing = ::fdopendir(listing_fd);
  if (!listing) {
    ::close(listing_fd);
    return;
  }
  ::rewinddir(listing);
  const std::string prefix = temp_prefix(path);
  std::vector<std::string> leftovers;
  while (const dirent* entry = ::readdir(listing)) {
    std::string_view name = entry->d_name;
    if (!name.starts_with(prefix) || !is_temp_suffix(name.substr(prefix.size()))) continue;
    struct stat info {};
    if (::fstatat(folder_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(info.st_mode) && info.st_uid == ::geteuid()) leftovers.emplace_back(name);
  }
  ::closedir(listing);
  for (const auto& name : leftovers) ::unlinkat(folder_fd, name.c_str(), 0);
}

// Makes a completed rename survive a crash of the machine; a failure here does
// not undo the rename, so it is not reported.
void flush_folder(const FileDescriptor& locked, const std::filesystem::path& folder) {
  if (locked.valid()) {
    ::fsync(locked.get());
    return;
  }
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::string system_error_text(int errnum) {
  return std::error_code(errnum, std::system_category()).message();
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  if (S_ISDIR(info.st_mode))
    return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  std::string content;
  std::vector<char> buffer(64 * 1024);
  while (true) {
    ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    if (got == 0) break;
    content.append(buffer.data(), static_cast<std::size_t>(got));
  }
  return content;
}

std::expected<void, std::string> create_private_folders(const std::filesystem::path& folder) {
  std::filesystem::path partial;
  for (const auto& part : folder) {
    partial /= part;
    if (part == partial.root_path() || part == partial.root_directory()) continue;
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    int error = errno;
    if (error != EEXIST) return std::unexpected(system_error_text(error));
    struct stat info {};
    if (::stat(partial.c_str(), &info) != 0) return std::unexpected(system_error_text(errno));
    if (!S_ISDIR(info.st_mode)) return std::unexpected(system_error_text(ENOTDIR));
  }
  return {};
}

std::expected<void, std::string> write_private_file(const std::filesystem::path& path,
                                                    std::string_view bytes) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  FileDescriptor folder_lock = lock_folder(folder);
  if (folder_lock.valid()) remove_leftover_temps(folder_lock.get(), path);
  // A hidden neighbour in the same folder, so the rename never crosses file systems.
  std::string name = (folder / (temp_prefix(path) + "XXXXXX")).string();
  std::vector<char> temp(name.begin(), name.end());
  temp.push_back('\0');
  FileDescriptor fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(system_error_text(errno));

  auto fail = [&](int error) -> std::expected<void, std::string> {
    ::unlink(temp.data());
    return std::unexpected(system_error_text(error));
  };
  // mkostemp already creates 0600; saying it again keeps it true whatever the umask.
  if (::fchmod(fd.get(), 0600) != 0) return fail(errno);
  if (!write_all(fd.get(), bytes)) return fail(errno);
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (fd.close() != 0) return fail(errno);
  if (::rename(temp.data(), path.c_str()) != 0) return fail(errno);
  flush_folder(folder_lock, folder);
  return {};
}

}  // namespace tw
