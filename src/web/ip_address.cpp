/*
 * Turns text or a socket address into an IpAddress value and checks whether it is local or
 * reserved. The value is sixteen bytes in network order plus an IPv6 flag, and text() prints it
 * back with inet_ntop. parse and from_sockaddr both fill the same byte array, so is_local_address
 * only reads the bytes and the flag. IPv6 forms that carry an IPv4 address are cut down to those
 * four bytes and judged by the IPv4 rules.
 */
#include "web/ip_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace tw {
namespace {

bool is_local_ipv4(const std::uint8_t* a) {
  std::uint8_t b0 = a[0], b1 = a[1], b2 = a[2], b3 = a[3];
  if (b0 == 0 || b0 == 10 || b0 == 127) return true;    // this network, private, loopback
  if (b0 == 100 && (b1 & 0xC0) == 64) return true;      // 100.64.0.0/10 shared
  if (b0 == 169 && b1 == 254) return true;              // link-local
  if (b0 == 172 && (b1 & 0xF0) == 16) return true;      // 172.16.0.0/12
  if (b0 == 192 && b1 == 0 && b2 == 2) return true;     // TEST-NET-1
  if (b0 == 192 && b1 == 168) return true;              // private
  if (b0 == 198 && b1 == 51 && b2 == 100) return true;  // TEST-NET-2
  if (b0 == 203 && b1 == 0 && b2 == 113) return true;   // TEST-NET-3
  // 224 to 239 share the top nibble 0xE0. 240 and above give 0xF0 and can match only the broadcast
  // rule below.
  if ((b0 & 0xF0) == 224) return true;                  // multicast
  if (b0 == 255 && b1 == 255 && b2 == 255 && b3 == 255) return true;  // broadcast
  return false;
}

bool all_zero(const std::uint8_t* bytes, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // The size bound rejects overlong text before any copy is made.
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  // inet_pton needs a NUL-terminated string, which a string_view does not promise.
  std::string copy(text);
  IpAddress address;
  // IPv4 is tried first and fills bytes 0 to 3, leaving the rest zero. Text neither family
  // accepts, such as a bracketed form or a host name, yields nullopt.
  if (inet_pton(AF_INET, copy.c_str(), address.bytes.data()) == 1) return address;
  if (inet_pton(AF_INET6, copy.c_str(), address.bytes.data()) == 1) {
    address.v6 = true;
    return address;
  }
  return std::nullopt;
}

std::optional<IpAddress> IpAddress::from_sockaddr(const sockaddr* address) {
  if (!address) return std::nullopt;
  IpAddress result;
  if (address->sa_family == AF_INET) {
    sockaddr_in in;
    // The address is copied into a local of its family's own type rather than cast. The caller's
    // storage must hold at least that many bytes.
    std::memcpy(&in, address, sizeof in);
    std::memcpy(result.bytes.data(), &in.sin_addr, 4);
    return result;
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, address, sizeof in6);
    std::memcpy(result.bytes.data(), &in6.sin6_addr, 16);
    result.v6 = true;
    return result;
  }
  return std::nullopt;
}

std::string IpAddress::text() const {
  // The buffer starts zeroed, so a failed inet_ntop returns an empty string.
  char buffer[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buffer, sizeof buffer);
  return buffer;
}

bool is_local_address(const IpAddress& address) {
  const std::uint8_t* a = address.bytes.data();
  if (!address.v6) return is_local_ipv4(a);

  // ::ffff:a.b.c.d (mapped), ::a.b.c.d (compatible, :: and ::1 included),
  // ::ffff:0:a.b.c.d (translated) and 64:ff9b::a.b.c.d (NAT64): the IPv4
  // address in the last four bytes decides.
  static constexpr std::uint8_t kNat64[12] = {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  bool mapped = all_zero(a, 10) && a[10] == 0xff && a[11] == 0xff;
  bool compatible = all_zero(a, 12);
  bool translated = all_zero(a, 8) && a[8] == 0xff && a[9] == 0xff && a[10] == 0 && a[11] == 0;
  bool nat64 = std::memcmp(a, kNat64, 12) == 0;
  if (mapped || compatible || translated || nat64) return is_local_ipv4(a + 12);
  // 2002:a.b.c.d::/48 (6to4): a relay carries it to the IPv4 address in bytes 2 to 5.
  if (a[0] == 0x20 && a[1] == 0x02) return is_local_ipv4(a + 2);

  if (a[0] == 0xff) return true;                           // ff00::/8 multicast
  // The 0xFE mask drops the low bit, so first bytes fc and fd both match.
  if ((a[0] & 0xFE) == 0xfc) return true;                  // fc00::/7 unique local
  // For fe80::/10 the top two bits of the second byte must be 10, which means 0x80 to 0xBF.
  if (a[0] == 0xfe && (a[1] & 0xC0) == 0x80) return true;  // fe80::/10 link-local
  return false;
}

}  // namespace tw
