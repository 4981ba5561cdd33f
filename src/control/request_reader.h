// Reads one control request from the bytes a connection delivers: the head up
// to the first blank line, then as much body as Content-Length announces. It
// sees no socket, so the same code serves the server, the tests and the fuzz
// target. Only enough HTTP for the local bridge: no chunked bodies, no
// keep-alive.
//
// This header and the checks stay free of std::expected: the fuzz build uses
// clang 14 with libstdc++ 12, which has none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

// The most bytes that may come before the head ends, and the largest body.
inline constexpr std::size_t MAX_REQUEST_BYTES = 65536;
// What one read from the connection asks for.
inline constexpr std::size_t CONTROL_READ_CHUNK = 8192;

// The request line and the header table of a complete head.
struct RequestHead {
  std::string request_line;  // not trimmed
  // Lower-cased (A-Z only), trimmed names to trimmed values; the later of two
  // lines with the same name wins.
  std::map<std::string, std::string> headers;
  // A head that no HTTP client sends and that servers read in different
  // ways: a NUL byte in the request line or in a header's name, or Host or
  // Content-Length given twice (which Host or which length counts would
  // depend on the server).
  bool malformed = false;

  // The value of `name` (lower case), or nothing.
  const std::string* header(const std::string& name) const;
};

// Parses the head text (invalid UTF-8 already replaced): lines split on CR LF
// only, lines without ':' skipped.
RequestHead parse_request_head(std::string_view head_text);

// Content-Length as a count: one optional '+' and then ASCII digits only;
// anything else, or a number above 2^64 - 1, reads as 0.
std::uint64_t parse_content_length(std::string_view value);

class RequestReader {
 public:
  enum class Status {
    reading,    // more bytes are needed
    complete,   // head and body are here: check and answer
    too_large,  // answer 413
    malformed,  // answer 400: a malformed head, or the peer closed before
                // the body Content-Length announces was whole
    abandoned,  // the peer closed before the head ended: no answer
  };

  // Appends the bytes of one read and says where the request stands. Bytes
  // fed after the request is decided are ignored.
  Status feed(std::string_view bytes);
  // The peer closed its sending side: a request whose head is complete but
  // whose body is short is malformed; one whose head is not complete is
  // abandoned.
  Status peer_closed();

  Status status() const { return status_; }
  // Valid once complete.
  const RequestHead& head() const { return head_; }
  // Valid once complete: at most Content-Length bytes after the head.
  std::string_view body() const;
  // Bytes received so far (bounded by the limits plus one read).
  std::size_t buffered() const { return buffer_.size(); }
  // Memory the buffer holds: the bytes received rounded up to a whole read
  // chunk, so that what a connection costs follows what it was sent.
  std::size_t held() const { return buffer_.capacity(); }

 private:
  void append(std::string_view bytes);
  std::string_view received() const { return {buffer_.data(), buffer_.size()}; }
  void finish_head();

  std::vector<char> buffer_;
  Status status_ = Status::reading;
  std::size_t searched_ = 0;  // the head terminator is not in buffer_[0, searched_)
  std::size_t head_end_ = 0;  // 0 until the head has ended
  std::uint64_t content_length_ = 0;
  RequestHead head_;
};

}  // namespace tw
