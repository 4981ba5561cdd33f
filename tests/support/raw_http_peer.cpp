#include "support/raw_http_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tw::test {
namespace {

// Whether `bytes` hold a whole request: the head, then the body its
// Content-Length announces (none when there is no such header).
bool request_complete(const std::string& bytes) {
  auto end = bytes.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  auto length_at = bytes.find("Content-Length: ");
  std::size_t body = 0;
  if (length_at != std::string::npos && length_at < end)
    body = std::stoul(bytes.substr(length_at + 16));
  return bytes.size() >= end + 4 + body;
}

}  // namespace

RawHttpPeer::RawHttpPeer(std::string answer, bool hold_open) : answer_(std::move(answer)) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 || listen(fd_, 1) != 0)
    throw std::runtime_error("the raw HTTP peer could not listen on 127.0.0.1");
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this, hold_open] {
    int connection = accept(fd_, nullptr, nullptr);
    if (connection < 0) return;
    char buffer[4096];
    while (!request_complete(request_)) {
      ssize_t n = read(connection, buffer, sizeof buffer);
      if (n <= 0) break;
      request_.append(buffer, static_cast<std::size_t>(n));
    }
    (void)!write(connection, answer_.data(), answer_.size());
    if (hold_open) {
      while (read(connection, buffer, sizeof buffer) > 0) {
      }
    }
    close(connection);
  });
}

RawHttpPeer::~RawHttpPeer() {
  shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  close(fd_);
}

}  // namespace tw::test
