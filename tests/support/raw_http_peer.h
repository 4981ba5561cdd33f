// A peer on 127.0.0.1 that takes one connection, keeps the request's raw
// bytes (head, and body as long as Content-Length says) and answers with raw
// bytes: for the header bytes exactly as sent, which an HTTP server library
// would normalise, and for answers no well-behaved server gives.
#pragma once

#include <string>
#include <thread>

namespace tw::test {

class RawHttpPeer {
 public:
  // With `hold_open`, the connection stays open after the answer until the
  // client gives up, as a server that stalls in the middle of a body.
  explicit RawHttpPeer(
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}",
      bool hold_open = false);
  ~RawHttpPeer();
  RawHttpPeer(const RawHttpPeer&) = delete;
  RawHttpPeer& operator=(const RawHttpPeer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The request's bytes; read them once the client's call has returned.
  const std::string& request() const { return request_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::string answer_;
  std::string request_;
  std::thread thread_;
};

}  // namespace tw::test
