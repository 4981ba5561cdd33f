/*
 * Implements the page gate and client. vet_url turns a parsed URL into one admitted address, and
 * page_client builds request settings pinned to that address with no proxy. request_page copies
 * those settings and adds a method and URL, and send runs the request and sorts the outcome into
 * PageResponse. Vetting comes first because the pinned address it gives is where every request of
 * that client connects. with_abort gives a copy whose clients all carry its stop signal.
 */
#include "web/web_access.h"

#include <utility>

namespace tw {

WebAccess::WebAccess() : resolver_(std::make_shared<SystemResolver>()) {}

WebAccess::WebAccess(std::shared_ptr<const HostResolver> resolver, HttpDialer dialer,
                     std::string ca_file)
    : resolver_(std::move(resolver)), dialer_(std::move(dialer)), ca_file_(std::move(ca_file)) {}

// The scheme, credential and host checks need no lookup and run first. The port is fixed before
// resolving because the resolver is given it.
std::expected<VettedAddress, std::string> WebAccess::vet_url(const PageUrl& url) const {
  if (url.scheme != "https") return std::unexpected("solo se leen páginas https");
  if (!url.user.empty() || !url.password.empty())
    return std::unexpected("la URL no puede llevar credenciales");
  if (url.host.empty()) return std::unexpected("URL sin host");
  std::uint16_t port = url.effective_port();

  // A numeric host is that address, without a lookup; the URL parser writes
  // IPv6 addresses in brackets.
  std::string_view host = url.host;
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  std::vector<IpAddress> addresses;
  // A bracketed host that is not an IP literal is refused outright and never looked up by name.
  if (auto literal = IpAddress::parse(host)) {
    addresses.push_back(*literal);
  } else if (bracketed) {
    return std::unexpected("no se pudo resolver el host");
  } else {
    auto resolved = resolver_->resolve(std::string(host), port);
    if (!resolved) return std::unexpected("no se pudo resolver el host");
    addresses = std::move(*resolved);
  }
  if (addresses.empty()) return std::unexpected("el host no tiene dirección");
  // Every resolved address must pass, not only the first one that gets pinned; a single local
  // address refuses the whole host.
  for (const auto& address : addresses)
    if (is_local_address(address)) return std::unexpected("el host apunta a la red local");
  return VettedAddress{addresses.front(), port};
}

PageClient WebAccess::page_client(const PageUrl&, const VettedAddress& vetted) const {
  PageClient client;
  HttpRequest& settings = client.settings;
  settings.timeout = PAGE_TIMEOUT_SECS;
  settings.user_agent = std::string(PAGE_USER_AGENT);
  settings.max_body_bytes = MAX_PAGE_BYTES;
  settings.use_env_proxy = false;
  // The address text becomes the pinned target, so the HTTP layer connects there and does not
  // resolve the URL's host again.
  settings.pinned_address = vetted.address.text();
  settings.dialer = dialer_;
  settings.ca_file = ca_file_;
  settings.abort = abort_;
  return client;
}

// The copy shares the resolver through the shared pointer; only the abort signal differs.
WebAccess WebAccess::with_abort(StopSignal abort) const {
  WebAccess copy = *this;
  copy.abort_ = std::move(abort);
  return copy;
}

PageResponse WebAccess::send(const HttpRequest& request) const {
  PageResponse result;
  auto answer = http_request(request);
  if (answer) {
    result.response = std::move(*answer);
    return result;
  }
  HttpError& error = answer.error();
  // When the client could not make the request, no answer exists: status stays 0 and only
  // client_error is set.
  if (error.kind == HttpErrorKind::invalid_request) {
    result.client_error = error.detail;
    return result;
  }
  result.response = std::move(error.partial);
  // Any other failure keeps whatever partial answer arrived. A body error is recorded only when a
  // status came back, with too_large giving the size message and every other kind giving the
  // cut-download one.
  if (result.answered()) {
    result.body_error = error.kind == HttpErrorKind::too_large ? "la página es demasiado grande"
                                                               : "se cortó la descarga";
  }
  return result;
}

HttpRequest request_page(const PageClient& client, std::string_view method, const PageUrl& url) {
  HttpRequest request = client.settings;
  request.method = std::string(method);
  request.url = url.text;
  return request;
}

std::expected<std::string, std::string> read_page_body(const PageResponse& response) {
  if (response.body_error) return std::unexpected(*response.body_error);
  return response.response.body;
}

const WebAccess& system_web_access() {
  // Built on the first call and kept for the rest of the program; a function-local static is
  // initialised once, even across threads.
  static const WebAccess access;
  return access;
}

}  // namespace tw
