#include "platform/file_beneath.h"

#include "platform/file_descriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace tw {
namespace {

// O_PATH: walking through a folder needs only search permission, not read.
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// O_NONBLOCK keeps a pipe swapped in at the last moment from blocking the open;
// O_NOCTTY keeps a terminal from becoming ours.
constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

}  // namespace

FileBeneath read_file_beneath(const std::filesystem::path& folder,
                              const std::filesystem::path& relative, std::uint64_t max_bytes) {
  std::vector<std::string> names;
  for (const auto& component : relative) {
    const std::string& name = component.native();
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
      return {};
    names.push_back(name);
  }
  if (names.empty()) return {};

  FileDescriptor current(::open(folder.c_str(), kFolderFlags));
  if (current.get() < 0) return {};
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    int next = ::openat(current.get(), names[i].c_str(), kFolderFlags);
    if (next < 0) return {};
    current.reset(next);
  }
  FileDescriptor file(::openat(current.get(), names.back().c_str(), kFileFlags));
  if (file.get() < 0) return {};

  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return {};
  if (!S_ISREG(info.st_mode)) return {FileBeneathStatus::kNotRegular, {}};
  // Too big is left out whole rather than cut, so nothing downstream ever
  // describes a partial read as the file.
  if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > max_bytes) return {};

  std::string bytes;
  bytes.resize(static_cast<std::size_t>(info.st_size));
  std::size_t filled = 0;
  for (;;) {
    // One spare byte shows a file that grew past the ceiling while being read.
    if (filled == bytes.size()) {
      if (bytes.size() > max_bytes) return {};
      bytes.resize(std::min<std::uint64_t>(max_bytes + 1, bytes.size() + 65536));
    }
    ssize_t n = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > max_bytes) return {};
  bytes.resize(filled);
  return {FileBeneathStatus::kRead, std::move(bytes)};
}

}  // namespace tw
