/*
 * Provides the name resolution and connection redirection for web tests. The resolver answers from
 * a host table filled by add and logs every lookup. The dialer rewrites each socket address in
 * place to a loopback one, or refuses it. The dialer and WebTestDialer share one State through a
 * shared_ptr, so attempts and the https port can be read or changed after the dialer was handed
 * out.
 */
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
  // Logged before the table lookup, so unknown hosts appear in lookups() too.
  lookups_.push_back(host + ":" + std::to_string(port));
  auto found = table_.find(host);
  // An unknown host gives nullopt, while a host added with an empty list gives an empty vector.
  if (found == table_.end()) return std::nullopt;
  std::vector<IpAddress> addresses;
  // value() throws if a stored text is not an address, since add keeps the text unchecked.
  for (const auto& text : found->second) addresses.push_back(IpAddress::parse(text).value());
  return addresses;
}

std::vector<std::string> WebTestResolver::lookups() const {
  std::lock_guard lock(mutex_);
  return lookups_;
}

WebTestDialer::WebTestDialer() : state_(std::make_shared<State>()) {}

HttpDialer WebTestDialer::dialer() const {
  // The lambda holds its own copy of the shared_ptr, so State lives as long as any copy of the
  // dialer.
  return [state = state_](sockaddr* address, socklen_t length) {
    auto ip = IpAddress::from_sockaddr(address);
    std::uint16_t port = 0;
    // The port is read only when length covers the whole structure; otherwise it stays 0.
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
    std::uint16_t to_port =
        port == 443 && https_port != 0 ? static_cast<std::uint16_t>(https_port) : port;
    // 2001:2::/48 over IPv6 goes to 127.0.0.1 as an IPv4-mapped address, which
    // a dual-stack IPv6 socket reaches; the family stays as libcurl chose it.
    const std::uint8_t* b = ip ? ip->bytes.data() : nullptr;
    // The six bytes 20 01 00 02 00 00 are the /48 prefix.
    if (ip && ip->v6 && b[0] == 0x20 && b[1] == 0x01 && b[2] == 0 && b[3] == 2 && b[4] == 0 &&
        b[5] == 0) {
      sockaddr_in6 loopback;
      std::memcpy(&loopback, address, sizeof loopback);
      std::memcpy(&loopback.sin6_addr, IpAddress::parse("::ffff:127.0.0.1")->bytes.data(), 16);
      loopback.sin6_port = htons(to_port);
      // The rewrite takes effect only by being written back into the caller's buffer; true lets
      // the connection proceed.
      std::memcpy(address, &loopback, sizeof loopback);
      return true;
    }
    // Otherwise only 198.18.0.0/15 over IPv4; everything else fails closed.
    if (!ip || ip->v6 || b[0] != 198 || (b[1] & 0xFE) != 18) return false;
    sockaddr_in loopback;
    std::memcpy(&loopback, address, sizeof loopback);
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    loopback.sin_port = htons(to_port);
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

// resolver and dialer are declared before access, so both exist when access is built from them.
WebTestNetwork::WebTestNetwork(const std::string& ca_file)
    : access(resolver, dialer.dialer(), ca_file) {}

}  // namespace tw::test
