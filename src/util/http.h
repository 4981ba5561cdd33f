// The one HTTP client of the program (service bus, Ollama, web pages, Notion),
// a thin wrapper over libcurl. Every request gets its own connection (nothing
// is reused between requests), redirects are never followed, TLS is always
// verified and only http and https are spoken.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

#include "util/stop_signal.h"

namespace tw {

struct HttpHeader {
  std::string name;   // as sent by the peer
  std::string value;  // raw bytes, surrounding spaces removed
};

// Sees the address libcurl is about to connect to (after the pinned-address
// check) and may rewrite it in place, keeping its family, or return false to
// refuse it. Tests use it to map vetted test addresses to loopback servers;
// production never sets it.
using HttpDialer = std::function<bool(sockaddr* address, socklen_t length)>;

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<HttpHeader> headers;     // extra request headers
  std::optional<std::string> body;     // sent as is with POST
  std::string user_agent;              // empty: no User-Agent header
  std::chrono::milliseconds timeout{25'000};  // whole request, body included
  std::size_t max_body_bytes = 16 * 1024 * 1024;  // a body larger than this fails
  // Use the proxy named by the environment (http_proxy, https_proxy, no_proxy).
  // A request to a loopback host never uses a proxy, whatever this says.
  bool use_env_proxy = true;
  // Connect only to this numeric address (IPv4 or IPv6, no brackets) for the
  // URL's host; any other address is refused when the socket is opened.
  std::optional<std::string> pinned_address;
  // Aborts the request when it fires.
  StopSignal abort;
  // Test seams, set only by tests through constructors of their callers.
  HttpDialer dialer;
  std::string ca_file;  // trusted CA bundle instead of the system's
};

struct HttpResponse {
  long status = 0;  // 0 while no answer arrived
  std::vector<HttpHeader> headers;
  std::string body;

  // The value of the first header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

enum class HttpErrorKind {
  invalid_request,  // refused before sending (bad URL, a control byte in a header)
  timeout,          // the time limit passed
  too_large,        // the body went over max_body_bytes
  aborted,          // the abort signal fired
  transport,        // resolution, connection, TLS, a broken connection
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::transport;
  std::string detail;    // libcurl's description, for logs and "the client's own text"
  HttpResponse partial;  // what arrived before the failure (status 0 when nothing)
};

// Sends one request and reads the whole answer. Any status is a success here;
// callers map statuses themselves.
std::expected<HttpResponse, HttpError> http_request(const HttpRequest& request);

// False when `text` holds a line break or another control byte (below 0x20
// other than tab, or 0x7F): in a header it would let one header smuggle in
// another. Requests with such a header are refused before anything is sent.
bool is_safe_header_text(std::string_view text);

// True when `host` (as a URL parser writes it) is "localhost", a name under
// ".localhost", or a loopback address (127.0.0.0/8, ::1).
bool is_loopback_host(std::string_view host);

}  // namespace tw
