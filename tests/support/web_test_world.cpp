/*
 * Members are built in declaration order: the certificate exists before the server loads it, and
 * the server's port exists before the dialer is pointed at it.
 */
#include "support/web_test_world.h"

namespace tw::test {

WebTestWorld::WebTestWorld()
    : ca({"pages.web.test", "other.web.test", "local.web.test", "acme.notion.site", "www.notion.so",
          "notion.so", "app.notion.com", kPublicTestIpv6}),
      server(ca),
      network(ca.ca_file()) {
  network.resolver->add("pages.web.test", {"198.18.0.1"});
  network.resolver->add("other.web.test", {"198.18.0.2"});
  network.resolver->add("local.web.test", {"127.0.0.1"});
  network.resolver->add("acme.notion.site", {"198.18.1.1"});
  network.resolver->add("www.notion.so", {"198.18.1.2"});
  network.resolver->add("notion.so", {"198.18.1.3"});
  network.resolver->add("app.notion.com", {"198.18.1.4"});
  // From here on, dials to port 443 go to the server's port.
  network.dialer.carry_https_to(server.port());
}

std::string WebTestWorld::url(const std::string& host, const std::string& path) const {
  return "https://" + host + path;
}

}  // namespace tw::test
