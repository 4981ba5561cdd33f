#include "api/api_client.h"

#include <memory>

#include <curl/curl.h>

#include "util/http.h"
#include "util/text.h"
#include "util/utf8.h"

namespace tw {
namespace {

constexpr std::string_view kBadUrl = "La URL del servidor no es válida.";
constexpr std::string_view kNeedsHttps =
    "El servidor debe usar https:// (http:// solo en localhost).";
constexpr std::string_view kTimedOut = "El servidor tardó demasiado en responder.";
constexpr std::string_view kUnreachable = "No se pudo contactar el servidor.";
constexpr std::string_view kUnexpected = "Respuesta inesperada del servidor.";
constexpr std::string_view kUserAgent = "Tamberlowick-Desktop/0.3";
constexpr std::string_view kBusSuffix = "/api/bus";
constexpr std::string_view kHiddenCredential = "[llave oculta]";

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlText {
  char* text = nullptr;
  ~CurlText() { curl_free(text); }
};

// A local server may speak plain http: its traffic never leaves the machine.
// The names are compared as the parser gives the host, in lower case; an IPv6
// loopback address deliberately does not count.
bool is_local_host(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" ||
         (host.size() > 10 && host.ends_with(".localhost"));
}

// Whether the address is a scheme, a host, a port and a path, nothing more.
// The suffix is appended to the text: after a query or a fragment it would
// not be part of the path, and every call would go elsewhere. A user name or
// password would be kept in the settings in the clear, shown on the pages
// and put into the approval address handed to the browser. The text is looked
// at too, because the parser reports no empty fragment ("https://h/#").
bool is_plain_address(CURLU* url, std::string_view text) {
  if (text.find_first_of("?#") != std::string_view::npos) return false;
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_QUERY,
                         CURLUPART_FRAGMENT}) {
    CurlText value;
    if (curl_url_get(url, part, &value.text, 0) == CURLUE_OK) return false;
  }
  return true;
}

// Whether an answer's body is empty but for JSON's white space.
bool holds_nothing(std::string_view body) {
  return body.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

std::string ApiError::display() const {
  if (status == 0) return message;
  return message + " (HTTP " + std::to_string(status) + ")";
}

std::expected<ApiClient, std::string> ApiClient::create(std::string_view server, std::string token,
                                                        std::string alias,
                                                        ApiClientOptions options) {
  std::string base(trim(server));
  while (!base.empty() && base.back() == '/') base.pop_back();

  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return std::unexpected(std::string(kBadUrl));
  // Unknown schemes are parsed too, so that "ftp://localhost" is refused for
  // its scheme rather than reported as an unreadable address.
  if (curl_url_set(url.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::unexpected(std::string(kBadUrl));
  CurlText scheme, host;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme.text, 0) != CURLUE_OK)
    return std::unexpected(std::string(kBadUrl));
  std::string scheme_name = ascii_lower(scheme.text);
  std::string host_name;
  if (curl_url_get(url.get(), CURLUPART_HOST, &host.text, 0) == CURLUE_OK)
    host_name = ascii_lower(host.text);

  bool allowed = scheme_name == "https" || (scheme_name == "http" && is_local_host(host_name));
  if (!allowed) return std::unexpected(std::string(kNeedsHttps));
  if (!is_plain_address(url.get(), base)) return std::unexpected(std::string(kBadUrl));

  // The endpoint keeps the text as the user wrote it, not the parser's rewriting.
  std::string endpoint = base.ends_with(kBusSuffix) ? base : base + std::string(kBusSuffix);
  return ApiClient(std::move(endpoint), std::move(token), std::move(alias), options);
}

std::string bus_request_body(std::string_view action, std::string_view alias, const json& payload) {
  json body = payload.is_object() ? payload : json::object();
  body["action"] = std::string(action);
  body["alias"] = std::string(alias);
  // nlohmann::json keeps members in a std::map, so every level is written in
  // byte order.
  return json_dump(body);
}

std::expected<json, ApiError> ApiClient::call(std::string_view action, const json& payload) const {
  auto answer = call_answered(action, payload);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return std::move(answer->body);
}

std::expected<BusAnswer, ApiError> ApiClient::call_answered(std::string_view action,
                                                            const json& payload) const {
  // A token with a control byte would either be refused by the HTTP layer or
  // split the header; it is never sent.
  if (!is_safe_header_text(token_)) return std::unexpected(ApiError{std::string(kUnreachable), 0});

  HttpRequest request;
  request.method = "POST";
  request.url = endpoint_;
  request.headers = {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"}};
  request.body = bus_request_body(action, alias_, payload);
  request.user_agent = std::string(kUserAgent);
  request.timeout = options_.timeout;
  request.abort = options_.abort;

  long status = 0;
  std::string body;
  bool whole = true;
  auto answer = http_request(request);
  if (answer) {
    status = answer->status;
    body = std::move(answer->body);
  } else {
    // The time limit covers the whole answer: a body still arriving when it
    // expires is a time-out, even though the status came.
    if (answer.error().kind == HttpErrorKind::timeout)
      return std::unexpected(ApiError{std::string(kTimedOut), 0});
    status = answer.error().partial.status;
    if (status == 0) return std::unexpected(ApiError{std::string(kUnreachable), 0});
    // The status arrived but the connection broke or the body was too large.
    whole = false;
  }

  auto parsed = json_parse(body);
  if (status >= 200 && status <= 299) {
    // An empty body is the service's null: the actions whose answer nobody
    // reads may come back with nothing (a 204 included), and each reader
    // judges null by what it needs. A body that holds something else than
    // JSON, or could not be read whole, is never the service's own answer
    // (a proxy's or a portal's page, a cut answer): every action fails on it.
    const auto answered = static_cast<std::uint16_t>(status);
    if (whole && holds_nothing(body)) return BusAnswer{json(), answered};
    if (whole && parsed) return BusAnswer{std::move(*parsed), answered};
    return std::unexpected(ApiError{std::string(kUnexpected), answered});
  }

  ApiError error{std::string(kUnexpected), static_cast<std::uint16_t>(status)};
  if (parsed && parsed->is_object()) {
    auto it = parsed->find("error");
    if (it != parsed->end() && it->is_string()) error.message = it->get<std::string>();
  }
  // The service's text ends up in log lines and notes: a credential it echoes
  // back must not.
  if (!token_.empty()) {
    for (auto at = error.message.find(token_); at != std::string::npos;
         at = error.message.find(token_, at + kHiddenCredential.size()))
      error.message.replace(at, token_.size(), kHiddenCredential);
  }
  return std::unexpected(std::move(error));
}

}  // namespace tw
