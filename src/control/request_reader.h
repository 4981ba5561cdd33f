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
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

// The most bytes that may come before the head ends, and the largest body.
inline constexpr std::size_t MAX_REQUEST_BYTES = 65536;
// What one read from the connection asks for.
inline constexpr std::size_t CONTROL_READ_CHUNK = 8192;
// The most bytes kept of the request line and of each header value once the
// head has ended, while the body is awaited and the checks run. The bridge
// sends far shorter ones ("POST / HTTP/1.1", a Host of at most 15 bytes, an
// Authorization of 55). Of a longer text only its start is kept: the request
// line is only looked at for its start, and a header value is marked as cut,
// which equals no value it is compared with, whatever the length of that
// value. Kept whole, the request line and values of many heads that announce
// a body and never send it would hold up to 64 KiB each, in pieces of every
// size.
inline constexpr std::size_t MAX_KEPT_TEXT = 256;

// A header's value as a whole head keeps it.
struct HeaderValue {
  // Trimmed; its first MAX_KEPT_TEXT bytes at most.
  std::string text;
  // The value was longer: `text` is only its start.
  bool cut = false;

  bool operator==(const HeaderValue&) const = default;
};

// The request line and the header table of a complete head.
struct RequestHead {
  // Not trimmed; its first MAX_KEPT_TEXT bytes at most.
  std::string request_line;
  // The four names the endpoint looks at ("content-length", "host",
  // "authorization", "origin"), lower-cased (A-Z only) and trimmed, to their
  // trimmed values; the later of two lines with the same name wins. Other
  // names are not kept: a head of thousands of short lines would otherwise
  // cost many times its size while its body is awaited.
  std::map<std::string, HeaderValue> headers;
  // Content-Length read from its whole value (parse_content_length); 0
  // without one.
  std::uint64_t content_length = 0;
  // A head that no HTTP client sends and that servers read in different
  // ways: a NUL byte in the request line or in a header's name, or Host or
  // Content-Length given twice (which Host or which length counts would
  // depend on the server).
  bool malformed = false;

  // Whether the head has a line named `name` (lower case).
  bool has_header(const std::string& name) const;
  // The whole value of `name` (lower case): nothing when there is no such
  // line or its value was cut, so that a cut value matches no text.
  const std::string* header(const std::string& name) const;
  // Memory that the request line and the table take beyond the struct.
  std::size_t held() const;
};

// Parses a head's bytes: lines split on CR LF only, lines without ':'
// skipped, every ill-formed UTF-8 sequence of a name or a text read as
// U+FFFD.
RequestHead parse_request_head(std::string_view head_bytes);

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

  // Takes the bytes of one read and says where the request stands. Bytes
  // fed after the request is decided, and body bytes beyond Content-Length,
  // are dropped.
  Status feed(std::string_view bytes);
  // The peer closed its sending side: a request whose head is complete but
  // whose body is short is malformed; one whose head is not complete is
  // abandoned.
  Status peer_closed();

  Status status() const { return status_; }
  // Valid once the head has ended.
  const RequestHead& head() const { return head_; }
  // Valid once complete: the Content-Length bytes after the head.
  std::string_view body() const { return body_; }
  // Memory that what is kept takes: the head's bytes until it ends, then
  // what the parsed head keeps and the body's bytes. At most the limit plus
  // one read, and a few kept texts.
  std::size_t held() const;

 private:
  // Keeps bytes in blocks of one read chunk. Equal blocks leave no gaps in
  // the allocator as connections come and go in any order, which a buffer
  // grown one read at a time would; and kept bytes are never copied again
  // until the head or the body is whole.
  void keep(std::string_view bytes);
  // The kept bytes in one piece; the blocks are let go.
  std::string take_kept();
  // Where the head ends in `bytes` (just past its blank line), or npos.
  std::size_t find_head_end(std::string_view bytes);
  void finish_head();

  Status status_ = Status::reading;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t kept_ = 0;
  std::size_t terminator_matched_ = 0;  // bytes of "\r\n\r\n" that the kept bytes end with
  bool head_ended_ = false;
  RequestHead head_;
  std::string body_;
};

}  // namespace tw
