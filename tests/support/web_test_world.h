// Everything a web test needs in one object: a test CA, one https server on
// loopback that answers for every test host, and a WebAccess whose resolver
// gives those hosts "public" 198.18.x.x addresses that the dialer carries to
// the server (port 443 included), as it carries the IPv6 address
// kPublicTestIpv6. "local.web.test" resolves to 127.0.0.1 and must be refused.
#pragma once

#include <string>

#include "support/test_ca.h"
#include "support/web_test_network.h"
#include "support/web_test_server.h"

namespace tw::test {

struct WebTestWorld {
  WebTestWorld();

  // "https://{host}{path}": port 443, which the dialer carries to the server.
  std::string url(const std::string& host, const std::string& path = "/") const;
  const WebAccess& access() const { return network.access; }

  TestCa ca;
  WebTestServer server;
  WebTestNetwork network;
};

}  // namespace tw::test
