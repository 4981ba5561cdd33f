// The pretend Internet of web tests: a table of host names whose "public"
// addresses come from 198.18.0.0/15, and a dialer that carries connections to
// those addresses, and to the IPv6 benchmarking range 2001:2::/48, to the same
// port on 127.0.0.1 and refuses every other address, so a test can never reach
// anything but loopback.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/http.h"
#include "web/host_resolver.h"
#include "web/web_access.h"

namespace tw::test {

// A "public" IPv6 address that the dialer carries to loopback, for pages whose
// URL names their host by address ("https://[2001:2::1]/").
inline constexpr const char* kPublicTestIpv6 = "2001:2::1";

class WebTestResolver final : public HostResolver {
 public:
  // Adds or replaces a name; its addresses in the order given.
  void add(const std::string& host, std::vector<std::string> addresses);
  std::optional<std::vector<IpAddress>> resolve(const std::string& host,
                                                std::uint16_t port) const override;
  // Every name looked up, as "host:port", in order.
  std::vector<std::string> lookups() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<std::string>> table_;
  mutable std::vector<std::string> lookups_;
};

class WebTestDialer {
 public:
  WebTestDialer();
  // The dialer to hand to WebAccess; it shares its record with this object.
  HttpDialer dialer() const;
  // Every address a connection was attempted to, as "address:port", in order.
  std::vector<std::string> attempts() const;
  // Carries connections to port 443 to this loopback port instead, so links
  // without a port (as public sites are cited) reach the test server.
  void carry_https_to(int port);

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::string> attempts;
    int https_port = 0;
  };
  std::shared_ptr<State> state_;
};

// A resolver, a dialer and a CA wired into one WebAccess.
struct WebTestNetwork {
  explicit WebTestNetwork(const std::string& ca_file);
  std::shared_ptr<WebTestResolver> resolver = std::make_shared<WebTestResolver>();
  WebTestDialer dialer;
  WebAccess access;
};

}  // namespace tw::test
