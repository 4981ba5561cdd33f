#include "platform/host_name.h"

#include <unistd.h>

#include <array>
#include <cstring>

namespace tw {

std::optional<std::string> host_name() {
  // 255 bytes is the longest host name POSIX allows; one more keeps room for
  // the terminating zero that gethostname may leave out when it truncates.
  std::array<char, 257> buffer{};
  if (gethostname(buffer.data(), buffer.size() - 1) != 0) return std::nullopt;
  return std::string(buffer.data(), strnlen(buffer.data(), buffer.size() - 1));
}

}  // namespace tw
