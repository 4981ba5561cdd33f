// The gate and the client of every request for a cited page or a Notion page.
// A link written in a conversation must never make this computer connect to
// itself, its local networks or reserved networks: the host is resolved here,
// every address it resolves to is tested, and the request is pinned to the one
// address that passed, so the name is never resolved a second time. No proxy
// is used (a proxy would resolve the name itself, behind the gate), no
// connection is reused, and only https is spoken.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/http.h"
#include "web/host_resolver.h"
#include "web/ip_address.h"
#include "web/page_url.h"

namespace tw {

inline constexpr int MAX_PAGE_REQUESTS = 4;
inline constexpr std::chrono::seconds PAGE_TIMEOUT_SECS{20};
inline constexpr std::size_t MAX_PAGE_BYTES = 3 * 1024 * 1024;
inline constexpr std::string_view PAGE_USER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Tamberlowick-Desktop/0.3";

// One address that the gate admitted for a URL.
struct VettedAddress {
  IpAddress address;
  std::uint16_t port = 443;
};

// The settings shared by the requests sent to one vetted address.
struct PageClient {
  HttpRequest settings;
};

// What one request gave: the answer's status and headers when an answer came,
// and whether its body could be read.
struct PageResponse {
  HttpResponse response;                    // status 0 when no answer came
  std::optional<std::string> client_error;  // the request could not be made (the client's words)
  std::optional<std::string> body_error;    // the answer came but its body could not be read

  bool answered() const { return response.status != 0; }
};

class WebAccess {
 public:
  // The program's: the system resolver and the system's trusted certificates.
  WebAccess();
  // Tests only: their own resolver, a dialer that carries the vetted test
  // addresses to loopback servers, and the test certificate authority.
  WebAccess(std::shared_ptr<const HostResolver> resolver, HttpDialer dialer, std::string ca_file);

  // Admits a URL only when it is https, carries no credentials, has a host,
  // and every address of that host is public; answers the first address.
  std::expected<VettedAddress, std::string> vet_url(const PageUrl& url) const;

  // A client whose requests go to `vetted` alone, with the page time limit,
  // the body limit and the page user agent, never through a proxy.
  PageClient page_client(const PageUrl& url, const VettedAddress& vetted) const;

  // Sends one request (built with request_page) and waits for the whole answer.
  PageResponse send(const HttpRequest& request) const;

  // The same access, whose requests are abandoned once `abort` fires.
  WebAccess with_abort(StopSignal abort) const;

 private:
  std::shared_ptr<const HostResolver> resolver_;
  HttpDialer dialer_;
  std::string ca_file_;
  StopSignal abort_;
};

// A request of `method` to `url` on `client`, without a body or headers of its own.
HttpRequest request_page(const PageClient& client, std::string_view method, const PageUrl& url);

// The body of an answer, or why it could not be read:
// "la página es demasiado grande" or "se cortó la descarga".
std::expected<std::string, std::string> read_page_body(const PageResponse& response);

// The access of the program itself.
const WebAccess& system_web_access();

}  // namespace tw
