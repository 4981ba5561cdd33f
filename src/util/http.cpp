#include "util/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "util/text.h"


namespace tw {
namespace {

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // as libcurl's parser writes it (IPv6 in brackets)
  std::string port;
};

std::optional<UrlParts> parse_url(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  UrlParts parts;
  char* scheme = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return std::nullopt;
  parts.scheme = scheme;
  curl_free(scheme);
  char* host = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return std::nullopt;
  parts.host = host;
  curl_free(host);
  char* port = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    parts.port = port;
    curl_free(port);
  }
  return parts;
}

// The numeric form of an address for comparing with what libcurl connects to.
struct PinnedAddress {
  int family = AF_UNSPEC;
  unsigned char bytes[16] = {};
};

std::optional<PinnedAddress> parse_address(const std::string& text) {
  PinnedAddress a;
  if (inet_pton(AF_INET, text.c_str(), a.bytes) == 1) {
    a.family = AF_INET;
    return a;
  }
  if (inet_pton(AF_INET6, text.c_str(), a.bytes) == 1) {
    a.family = AF_INET6;
    return a;
  }
  return std::nullopt;
}

bool same_address(const PinnedAddress& pinned, const sockaddr* address) {
  if (address->sa_family != pinned.family) return false;
  if (pinned.family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    return std::memcmp(&in->sin_addr, pinned.bytes, 4) == 0;
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
  return std::memcmp(&in6->sin6_addr, pinned.bytes, 16) == 0;
}

struct Transfer {
  const HttpRequest* request = nullptr;
  HttpResponse response;
  std::optional<PinnedAddress> pinned;
  bool too_large = false;
  std::atomic<bool> aborted{false};
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  t->response.body.append(data, n);
  // The chunk that crosses the limit is the last one read.
  if (t->response.body.size() > t->request->max_body_bytes) {
    t->too_large = true;
    return 0;
  }
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer (after 100 Continue, say): only the last one's headers count.
    t->response.headers.clear();
    auto space = line.find(' ');
    if (space != std::string_view::npos) {
      long status = 0;
      for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        status = status * 10 + (line[i] - '0');
      // An interim answer (1xx) is not the answer: if the connection ends
      // after it, nothing was answered.
      t->response.status = status >= 200 ? status : 0;
    }
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  auto strip = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  t->response.headers.push_back(
      {std::string(strip(line.substr(0, colon))), std::string(strip(line.substr(colon + 1)))});
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->aborted.load() ? 1 : 0;
}

curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  // The pinned address is the only one this request may reach, whatever
  // libcurl resolved or was told.
  if (t->pinned && !same_address(*t->pinned, &address->addr)) return CURL_SOCKET_BAD;
  // libcurl connects to whatever this struct holds once the socket is returned.
  if (t->request->dialer &&
      !t->request->dialer(&address->addr, static_cast<socklen_t>(address->addrlen)))
    return CURL_SOCKET_BAD;
  int fd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

HttpError make_error(HttpErrorKind kind, std::string detail, HttpResponse partial = {}) {
  return HttpError{kind, std::move(detail), std::move(partial)};
}

}  // namespace

bool is_safe_header_text(std::string_view text) {
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers)
    if (ascii_iequals(h.name, name)) return h.value;
  return std::nullopt;
}

bool is_loopback_host(std::string_view host) {
  std::string lower = ascii_lower(std::string(host));
  if (lower == "localhost" || lower.ends_with(".localhost")) return true;
  if (lower.size() >= 2 && lower.front() == '[' && lower.back() == ']')
    lower = lower.substr(1, lower.size() - 2);
  auto address = parse_address(lower);
  if (!address) return false;
  if (address->family == AF_INET) return address->bytes[0] == 127;
  static const unsigned char loopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(address->bytes, loopback6, 16) == 0;
}

std::expected<HttpResponse, HttpError> http_request(const HttpRequest& request) {
  global_init_once();

  auto url = parse_url(request.url);
  if (!url) return std::unexpected(make_error(HttpErrorKind::invalid_request, "URL using bad/illegal format or missing URL"));
  // Checked here rather than left to libcurl, which reports a peer's answer
  // that is not HTTP with the same code as a scheme it may not speak.
  if (url->scheme != "http" && url->scheme != "https")
    return std::unexpected(make_error(HttpErrorKind::invalid_request,
                                      "Protocol \"" + url->scheme + "\" not supported"));
  for (const auto& h : request.headers) {
    if (h.name.empty() || !is_safe_header_text(h.name) || !is_safe_header_text(h.value))
      return std::unexpected(make_error(HttpErrorKind::invalid_request, "header value holds a control byte"));
  }
  if (!is_safe_header_text(request.user_agent))
    return std::unexpected(make_error(HttpErrorKind::invalid_request, "user agent holds a control byte"));

  Transfer t;
  t.request = &request;
  if (request.pinned_address) {
    t.pinned = parse_address(*request.pinned_address);
    if (!t.pinned)
      return std::unexpected(make_error(HttpErrorKind::invalid_request, "pinned address is not numeric"));
  }

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) return std::unexpected(make_error(HttpErrorKind::transport, "could not create an HTTP handle"));
  CURL* curl = handle.get();

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // A proxy's answer to CONNECT is not the server's: keep it out of the
  // status, headers and body handed back.
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  if (!request.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, request.ca_file.c_str());
  if (!request.user_agent.empty()) curl_easy_setopt(curl, CURLOPT_USERAGENT, request.user_agent.c_str());

  // A proxy resolves names itself and would see the bus token in clear on a
  // loopback http server, so loopback and pinned requests never use one.
  if (!request.use_env_proxy || request.pinned_address || is_loopback_host(url->host))
    curl_easy_setopt(curl, CURLOPT_PROXY, "");

  // A host name is pinned by a resolve entry. A numeric host needs none, as
  // libcurl connects to the literal itself, and could not have one: libcurl
  // cannot parse an entry whose host is an IPv6 address. Either way the
  // socket-open check refuses every address but the pinned one.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> resolve(nullptr, curl_slist_free_all);
  std::string host = url->host;
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  if (request.pinned_address && !parse_address(host)) {
    std::string address = t.pinned->family == AF_INET6 ? "[" + *request.pinned_address + "]"
                                                       : *request.pinned_address;
    std::string entry = host + ":" + url->port + ":" + address;
    resolve.reset(curl_slist_append(nullptr, entry.c_str()));
    curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve.get());
  }

  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  auto add_header = [&](const std::string& line) {
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  };
  for (const auto& h : request.headers)
    add_header(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  add_header("Expect:");  // no 100-continue round trip for larger bodies
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());

  if (request.method == "POST") {
    // libcurl reads the body during perform, so it must point into `request`.
    static const std::string no_body;
    const std::string& body = request.body ? *request.body : no_body;
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  } else if (request.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);

  auto abort_registration = request.abort.on_change([&t] { t.aborted = true; });

  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  CURLcode code = curl_easy_perform(curl);
  abort_registration.reset();

  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    t.response.status = status;
    return std::move(t.response);
  }
  std::string detail = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
  if (t.too_large) return std::unexpected(make_error(HttpErrorKind::too_large, detail, std::move(t.response)));
  if (t.aborted) return std::unexpected(make_error(HttpErrorKind::aborted, detail, std::move(t.response)));
  if (code == CURLE_OPERATION_TIMEDOUT)
    return std::unexpected(make_error(HttpErrorKind::timeout, detail, std::move(t.response)));
  if (code == CURLE_URL_MALFORMAT)
    return std::unexpected(make_error(HttpErrorKind::invalid_request, detail, std::move(t.response)));
  return std::unexpected(make_error(HttpErrorKind::transport, detail, std::move(t.response)));
}

}  // namespace tw
