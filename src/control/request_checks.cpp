#include "control/request_checks.h"

#include <string>

namespace tw {

bool constant_time_eq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

namespace {

// Whether arrays and objects nest deeper than the limit, counting brackets
// outside strings. Malformed JSON may pass: the parser refuses it next.
bool nests_too_deep(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > MAX_BODY_DEPTH) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace

std::optional<nlohmann::json> parse_json_body(std::string_view body) {
  // The parser would skip a leading byte-order mark; JSON allows none.
  if (body.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  if (nests_too_deep(body)) return std::nullopt;
  auto value = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

CheckedRequest check_request(const RequestHead& head, std::string_view body, std::string_view token,
                             std::uint16_t port) {
  auto refuse = [](int status, std::string_view message) {
    return CheckedRequest{error_answer(status, message), nullptr};
  };
  // Only the local bridge: never a browser page (Origin) and never a name
  // that could be re-bound to this address (Host).
  if (!head.request_line.starts_with("POST / ")) return refuse(403, kLocalOnlyMessage);
  if (head.header("origin")) return refuse(403, kLocalOnlyMessage);
  const std::string* host = head.header("host");
  std::string port_text = std::to_string(port);
  if (!host || (*host != "127.0.0.1:" + port_text && *host != "localhost:" + port_text))
    return refuse(403, kLocalOnlyMessage);

  const std::string* authorization = head.header("authorization");
  std::string expected = "Bearer " + std::string(token);
  if (!authorization || !constant_time_eq(*authorization, expected))
    return refuse(401, kBadTokenMessage);

  auto value = parse_json_body(body);
  if (!value) return refuse(400, kNotJsonMessage);
  return {std::nullopt, std::move(*value)};
}

}  // namespace tw
