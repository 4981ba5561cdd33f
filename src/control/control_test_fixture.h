// The loopback set-up shared by the control endpoint's tests: a raw peer,
// the answer split into head and body, and a server over a fake service, a
// memory credential store and a fake registry.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "config/config_view.h"
#include "control/control_server.h"
#include "support/fake_clock.h"
#include "support/fake_registry.h"
#include "support/fake_service.h"
#include "support/memory_credential_store.h"
#include "support/scratch_folder.h"
#include "util/json.h"

namespace tw::test {

// A raw client connection to the endpoint, optionally from another loopback
// address. Every wait has a generous limit so a broken server fails the test.
class Peer {
 public:
  // Tag type that selects the constructor which only creates and binds the socket, so a test can
  // choose when, or whether, connect_to runs.
  static constexpr struct Unconnected {
  } unconnected{};

  // Delegates to the unconnected constructor and then connects. Failures are reported with EXPECT,
  // which does not abort, so a failed connect leaves the test running with a socket that will not
  // talk.
  explicit Peer(std::uint16_t port, const char* from = "127.0.0.1") : Peer(unconnected, from) {
    connect_to(port);
  }
  // The socket alone, bound to `from`; connect_to connects it.
  explicit Peer(Unconnected, const char* from = "127.0.0.1") {
    // The 20-second receive and send timeouts bound every recv and send. A server that never
    // answers therefore ends read_all or send with what arrived, instead of hanging the test.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    // The source port stays 0, so the kernel picks one. Only the source address comes from `from`.
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &source.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source), 0);
  }
  void connect_to(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  // Copying is deleted, so exactly one Peer owns the descriptor and closes it once.
  ~Peer() { close(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a write to a connection the server already closed into an error return
      // instead of SIGPIPE. The loop handles partial sends by dropping what was written.
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;  // the server may have answered and closed already
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // SHUT_WR sends end-of-stream to the server while this side can still read the answer.
  void half_close() { ::shutdown(fd_, SHUT_WR); }
  void close() {
    // Setting fd_ to -1 makes a later close, including the destructor's after an explicit close,
    // do nothing.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Everything until the server closes (or the 20 s limit).
  std::string read_all() {
    std::string out;
    char buffer[8192];
    for (;;) {
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      // n == 0 means the server closed; n < 0 means an error or the 20-second timeout. Either way
      // the bytes gathered so far are returned.
      if (n <= 0) return out;
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // Whether any byte or the close arrives within `ms`.
  bool hears_within(int ms) {
    pollfd fd{fd_, POLLIN, 0};
    // POLLIN is reported for data and for end-of-stream alike, so true does not tell a byte from a
    // close.
    return ::poll(&fd, 1, ms) > 0;
  }

 private:
  int fd_ = -1;
};

// The status stays 0 when the raw answer has no complete head or does not start with "HTTP/1.1 ".
struct HttpAnswer {
  int status = 0;
  std::string head;
  std::string body;
  // Parsing without exceptions: a body that is not JSON gives a discarded value rather than
  // throwing.
  json value() const { return json::parse(body, nullptr, false); }
};

inline HttpAnswer split_answer(const std::string& raw) {
  HttpAnswer answer;
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return answer;
  // The head keeps its blank line. For "HTTP/1.1 403 Forbidden\r\n...\r\n\r\n{...}", characters 9
  // to 11 give status 403.
  answer.head = raw.substr(0, end + 4);
  answer.body = raw.substr(end + 4);
  if (raw.starts_with("HTTP/1.1 ")) answer.status = std::stoi(raw.substr(9, 3));
  return answer;
}

class ControlEndpointTest : public ::testing::Test {
 protected:
  // `state` is built from `scratch` and `store`, which are declared above it, so both exist before
  // the initializer uses them.
  ControlEndpointTest() : state(scratch / "tamberlowick.json", AppConfig{}, store) {
    // A fixed wall time, 10:20:30 UTC, makes the stamps in logged lines predictable.
    log_clock.set_wall(std::chrono::sys_days{std::chrono::year{2026} / 12 / 13} +
                       std::chrono::hours(10) + std::chrono::minutes(20) +
                       std::chrono::seconds(30));
    state.config.server = service.base_url();
    // Three agents: two on the echo provider, one with a model, and one on ollama.
    state.config.agents = {AgentConfig{.alias = "agente-1", .provider = "echo"},
                           AgentConfig{.alias = "agente-2", .provider = "echo", .model = "m"},
                           AgentConfig{.alias = "agente-3", .provider = "ollama"}};
  }
  ~ControlEndpointTest() override {
    // Stops the server through the shutdown signal and joins it before any member it uses is
    // destroyed. This is skipped when start never ran.
    if (server) {
      shutdown.stop();
      server->join();
    }
  }

  // On a failed start, ASSERT_TRUE returns from this function, leaving token empty and port 0.
  // Otherwise the token is read from the descriptor file the server wrote, as a real client would
  // read it.
  void start(ControlLimits limits = {}) {
    server = std::make_unique<ControlServer>(state, logs, registry, real_clock(), shutdown.signal(),
                                             app_dir, limits);
    ASSERT_TRUE(server->start());
    auto descriptor = json::parse(read_test_file(server->control_json_path()));
    token = descriptor["token"].get<std::string>();
    port = server->port();
  }

  // A request meant to pass every check: POST /, a Host naming the port, the run's bearer token
  // and the body's exact length.
  std::string request_bytes(std::string_view body) const {
    return "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nAuthorization: Bearer " + token +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + std::string(body);
  }

  // One new connection per request. The answer is everything the server sends before it closes.
  HttpAnswer post(std::string_view body) {
    Peer peer(port);
    peer.send(request_bytes(body));
    return split_answer(peer.read_all());
  }

  std::string view_text() { return json_dump(config_view_json(config_view(state))); }

  ScratchFolder scratch;
  std::filesystem::path app_dir = scratch / "config" / "app.tamberlowick.desktop";
  MemoryCredentialStore store;
  FakeService service;
  AppState state;
  FakeClock log_clock;
  // Stamps lines with log_clock, which is declared before it and so is built first.
  Logs logs{log_clock};
  FakeRegistry registry;
  StopSender shutdown;
  // Null until start, which the destructor relies on.
  std::unique_ptr<ControlServer> server;
  std::string token;
  std::uint16_t port = 0;
};

}  // namespace tw::test
