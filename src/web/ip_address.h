// An IPv4 or IPv6 address as a value, and the test that keeps page fetches
// away from this computer, its local networks and reserved networks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <sys/socket.h>

namespace tw {

struct IpAddress {
  bool v6 = false;
  // Network byte order; an IPv4 address uses the first four bytes.
  std::array<std::uint8_t, 16> bytes{};

  // Reads a numeric IPv4 ("10.0.0.1") or IPv6 ("fe80::1", without brackets) address.
  static std::optional<IpAddress> parse(std::string_view text);
  // Takes the address of an AF_INET or AF_INET6 socket address.
  static std::optional<IpAddress> from_sockaddr(const sockaddr* address);

  // The numeric form ("10.0.0.1", "::ffff:10.0.0.1"), without brackets.
  std::string text() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// True for addresses a fetched page must never reach: this computer, private,
// shared and link-local networks, documentation ranges, multicast and
// broadcast. IPv6 addresses that carry an IPv4 address (IPv4-mapped,
// IPv4-compatible, IPv4-translated ::ffff:0:0:0/96, the NAT64 prefix
// 64:ff9b::/96 and 6to4 2002::/16) are judged by the IPv4 address they carry,
// because that is where a connection to them may end up.
bool is_local_address(const IpAddress& address);

}  // namespace tw
