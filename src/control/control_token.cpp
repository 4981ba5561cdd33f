/*
 * Builds the per-run control token: getrandom fills 24 bytes, retrying on EINTR and continuing
 * after short reads, and each byte becomes two lower-case hex digits. The descriptor text is plain
 * concatenation, with the token inserted without escaping.
 */
#include "control/control_token.h"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>

namespace tw {

std::optional<std::string> make_control_token() {
  unsigned char bytes[24];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(2 * sizeof bytes);
  for (unsigned char byte : bytes) {
    // High nibble first: byte 0xA7 becomes "a7".
    token += kHex[byte >> 4];
    token += kHex[byte & 0xF];
  }
  return token;
}

std::string control_descriptor_text(std::uint32_t pid, std::uint16_t port,
                                    const std::string& token) {
  return "{\"pid\":" + std::to_string(pid) + ",\"port\":" + std::to_string(port) + ",\"token\":\"" +
         token + "\"}";
}

}  // namespace tw
