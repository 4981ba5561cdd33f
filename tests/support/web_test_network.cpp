#include "support/web_test_network.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace tw::test {

void WebTestResolver::add(const std::string& host, std::vector<std::string> addresses) {
  std::lock_guard lock(mutex_);
  table_[host] = std::move(addresses);
}

std::optional<std::vector<IpAddress>> WebTestResolver::resolve(const std::string& host,
                                                               std::uint16_t port) const {
  std::lock_guard lock(mutex_);
  lookups_.push_back(host + ":" + std::to_string(port));
  auto found = table_.find(host);
  if (found == table_.end()) return std::nullopt;
  std::vector<IpAddress> addresses;
  for (const auto& text : found->second) addresses.push_back(IpAddress::parse(text).value());
  return addresses;
}

std::vector<std::string> WebTestResolver::lookups() const {
  std::lock_guard lock(mutex_);
  return lookups_;
}

WebTestDialer::WebTestDialer() : state_(std::make_shared<State>()) {}

HttpDialer WebTestDialer::dialer() const {
  return [state = state_](sockaddr* address, socklen_t length) {
    auto ip = IpAddress::from_sockaddr(address);
    std::uint16_t port = 0;
    if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
      sockaddr_in in;
      std::memcpy(&in, address, sizeof in);
      port = ntohs(in.sin_port);
    } else if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
      sockaddr_in6 in6;
      std::memcpy(&in6, address, sizeof in6);
      port = ntohs(in6.sin6_port);
    }
    int https_port = 0;
    {
      std::lock_guard lock(state->mutex);
      state->attempts.push_back((ip ? ip->text() : "?") + ":" + std::to_string(port));
      https_port = state->https_port;
    }
    // Only 198.18.0.0/15 over IPv4; everything else fails closed.
    if (!ip || ip->v6 || ip->bytes[0] != 198 || (ip->bytes[1] & 0xFE) != 18) return false;
    sockaddr_in loopback;
    std::memcpy(&loopback, address, sizeof loopback);
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (port == 443 && https_port != 0)
      loopback.sin_port = htons(static_cast<std::uint16_t>(https_port));
    std::memcpy(address, &loopback, sizeof loopback);
    return true;
  };
}

std::vector<std::string> WebTestDialer::attempts() const {
  std::lock_guard lock(state_->mutex);
  return state_->attempts;
}

void WebTestDialer::carry_https_to(int port) {
  std::lock_guard lock(state_->mutex);
  state_->https_port = port;
}

WebTestNetwork::WebTestNetwork(const std::string& ca_file)
    : access(resolver, dialer.dialer(), ca_file) {}

}  // namespace tw::test
