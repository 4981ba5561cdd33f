// Fuzzes the control endpoint's request reader, checks and answer writer with
// arbitrary bytes cut into arbitrary reads. The first two bytes choose the
// read size; the rest is what the peer sends before it closes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "control/request_checks.h"
#include "control/request_reader.h"
#include "control/response.h"

namespace {

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::uint16_t kPort = 4321;

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::size_t chunk = 1 + ((std::size_t{data[0]} << 8 | data[1]) % tw::CONTROL_READ_CHUNK);
  std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);

  tw::RequestReader reader;
  for (std::size_t at = 0;
       at < bytes.size() && reader.status() == tw::RequestReader::Status::reading; at += chunk) {
    reader.feed(bytes.substr(at, chunk));
    // Memory stays bounded: the limit plus one read, and what a whole head
    // keeps of a few texts.
    require(reader.held() <=
            tw::MAX_REQUEST_BYTES + tw::CONTROL_READ_CHUNK + 8 * tw::MAX_KEPT_TEXT);
  }
  reader.peer_closed();
  require(reader.status() != tw::RequestReader::Status::reading);
  if (reader.status() == tw::RequestReader::Status::abandoned) return 0;

  if (reader.status() == tw::RequestReader::Status::complete) {
    require(reader.body().size() <= tw::MAX_REQUEST_BYTES);
    // A whole head keeps only the start of its texts, and what it keeps
    // counts, as the body does.
    const tw::RequestHead& head = reader.head();
    require(head.request_line.size() <= tw::MAX_KEPT_TEXT);
    // A short text lives inside its string and takes no memory of its own.
    const auto on_heap = [](const std::string& text) {
      return text.size() > std::string().capacity() ? text.size() : 0;
    };
    std::size_t kept = on_heap(head.request_line) + reader.body().size();
    for (const auto& [name, value] : head.headers) {
      require(value.text.size() <= tw::MAX_KEPT_TEXT);
      kept += on_heap(value.text);
    }
    require(reader.held() >= kept);
    (void)tw::parse_json_body(reader.body());
  }
  auto checked = tw::check_request(reader, kToken, kPort);
  // Only a complete request of a well-formed head reaches the action.
  require(checked.refusal ||
          (reader.status() == tw::RequestReader::Status::complete && !reader.head().malformed));
  tw::ControlAnswer answer =
      checked.refusal ? *checked.refusal : tw::ControlAnswer{200, checked.body.value};
  std::string out = tw::response_bytes(answer);
  require(out.starts_with("HTTP/1.1 "));
  return 0;
}
