// Small pieces shared by the loopback servers of the tests.
#pragma once

#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace tw::test {

// A loopback port with a socket bound but never listening: connections to it
// are refused, and no other test can take the port while this object lives.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Runs the loop of a server already bound to its port on a new thread and
// returns once the loop runs: cpp-httplib 0.11 ignores stop() until then, so
// a server stopped too early would never end. Throws if the loop cannot start.
std::thread start_server_loop(httplib::Server& server);

}  // namespace tw::test
