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

// Follows the parser and notes the text of every float that is the value of a
// member of the top-level object. A later member with the same key replaces
// an earlier one, as it does in the parsed value.
class TopLevelFloatTexts {
 public:
  using json = nlohmann::json;

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(json::number_integer_t) { return scalar(); }
  bool number_unsigned(json::number_unsigned_t) { return scalar(); }
  bool number_float(json::number_float_t, const json::string_t& text) {
    if (at_top_member()) texts[key_] = text;
    return true;
  }
  bool string(json::string_t&) { return scalar(); }
  bool binary(json::binary_t&) { return scalar(); }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json::string_t& name) {
    if (depth_ == 1) key_ = name;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  std::map<std::string, std::string, std::less<>> texts;

 private:
  bool at_top_member() const { return depth_ == 1 && top_is_object_; }
  bool scalar() {
    if (at_top_member()) texts.erase(key_);
    return true;
  }
  bool open(bool is_object) {
    if (depth_ == 0) top_is_object_ = is_object;
    scalar();
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  bool top_is_object_ = false;
  std::string key_;
};

}  // namespace

std::optional<RequestBody> parse_json_body(std::string_view body) {
  // The parser would skip a leading byte-order mark; JSON allows none.
  if (body.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // The parser takes a zero byte for the end of its input, so a body would
  // pass on what stands before one; no JSON text holds a raw zero byte.
  if (body.find('\0') != std::string_view::npos) return std::nullopt;
  if (nests_too_deep(body)) return std::nullopt;
  RequestBody parsed;
  parsed.value = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (parsed.value.is_discarded()) return std::nullopt;
  if (parsed.value.is_object()) {
    TopLevelFloatTexts floats;
    if (nlohmann::json::sax_parse(body, &floats)) parsed.float_texts = std::move(floats.texts);
  }
  return parsed;
}

CheckedRequest check_request(const RequestReader& request, std::string_view token,
                             std::uint16_t port) {
  auto refuse = [](int status, std::string_view message) {
    return CheckedRequest{error_answer(status, message), {}};
  };
  if (request.status() == RequestReader::Status::too_large) return refuse(413, kTooLargeMessage);
  // Before the other checks: which Host or which body they would judge is
  // not certain.
  if (request.status() != RequestReader::Status::complete) return refuse(400, kMalformedMessage);
  const RequestHead& head = request.head();
  // Only the local bridge: never a browser page (Origin) and never a name
  // that could be re-bound to this address (Host).
  if (!head.request_line.starts_with("POST / ")) return refuse(403, kLocalOnlyMessage);
  if (head.has_header("origin")) return refuse(403, kLocalOnlyMessage);
  // A value cut to its start reads as missing: it is never the value it is
  // compared with, however long that one is.
  const std::string* host = head.header("host");
  std::string port_text = std::to_string(port);
  if (!host || (*host != "127.0.0.1:" + port_text && *host != "localhost:" + port_text))
    return refuse(403, kLocalOnlyMessage);

  const std::string* authorization = head.header("authorization");
  std::string expected = "Bearer " + std::string(token);
  if (!authorization || !constant_time_eq(*authorization, expected))
    return refuse(401, kBadTokenMessage);

  auto parsed = parse_json_body(request.body());
  if (!parsed) return refuse(400, kNotJsonMessage);
  return {std::nullopt, std::move(*parsed)};
}

}  // namespace tw
