/*
 * Resolves a host name with getaddrinfo for stream sockets of either address family, and keeps
 * each converted address once, in resolver order. Only a getaddrinfo failure gives no value.
 */
#include "web/host_resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>

namespace tw {

std::optional<std::vector<IpAddress>> SystemResolver::resolve(const std::string& host,
                                                              std::uint16_t port) const {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return std::nullopt;
  std::vector<IpAddress> addresses;
  for (addrinfo* entry = found; entry; entry = entry->ai_next) {
    auto address = IpAddress::from_sockaddr(entry->ai_addr);
    // Entries that from_sockaddr cannot convert are skipped, so a successful lookup can still give
    // an empty list.
    if (address && std::find(addresses.begin(), addresses.end(), *address) == addresses.end())
      addresses.push_back(*address);
  }
  // Reached only after getaddrinfo succeeded; the early return skips it because `found` holds
  // nothing to free.
  freeaddrinfo(found);
  return addresses;
}

}  // namespace tw
