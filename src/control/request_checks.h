// The checks a control request passes before its action runs, in this order:
// its size, its form, the request line, no Origin, the Host, the bearer token,
// and a body that is one JSON text. Free of std::expected (see
// request_reader.h).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "control/request_reader.h"
#include "control/response.h"

namespace tw {

// Deepest nesting of arrays and objects a body may have. Deeper bodies are
// refused before a value is built: building, copying and freeing a value
// recurse once per level on a connection thread's stack.
inline constexpr std::size_t MAX_BODY_DEPTH = 128;

// The same bytes, in a time that does not depend on where they differ
// (different lengths answer false at once).
bool constant_time_eq(std::string_view a, std::string_view b);

// A body read as JSON.
struct RequestBody {
  nlohmann::json value;
  // The text, as written, of each member of a top-level object that the JSON
  // library holds as a float. It holds an integer beyond 64 bits as one too,
  // so 100000000000000000000 reads like 1e20; the text tells them apart.
  std::map<std::string, std::string, std::less<>> float_texts;
};

// The body as one JSON text, with only space, tab, CR and LF around it; a
// byte-order mark, a zero byte or a nesting deeper than MAX_BODY_DEPTH does
// not count.
std::optional<RequestBody> parse_json_body(std::string_view body);

// Either the refusal to send, or the parsed body for the action.
struct CheckedRequest {
  std::optional<ControlAnswer> refusal;
  RequestBody body;  // set when there is no refusal
};

// Runs the checks on a request the reader has decided (complete, too large
// or malformed) for the endpoint listening on `port` with this run's `token`.
CheckedRequest check_request(const RequestReader& request, std::string_view token,
                             std::uint16_t port);

}  // namespace tw
