// An https server on 127.0.0.1 (a port the system picks) that plays public web
// sites and Notion in web tests. It presents the test CA's server certificate,
// records every request and answers with whatever the test's handler says.
#pragma once

#include <httplib.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_ca.h"

namespace tw::test {

class WebTestServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  struct Recorded {
    std::string method;
    std::string target;  // path and query as sent
    std::string host;    // the Host header
    std::string user_agent;
    std::string content_type;
    std::string body;
  };

  explicit WebTestServer(const TestCa& ca);
  ~WebTestServer();
  WebTestServer(const WebTestServer&) = delete;
  WebTestServer& operator=(const WebTestServer&) = delete;

  int port() const { return port_; }
  // Replaces the handler of every request (404 until one is set).
  void on_request(Handler handler);
  std::vector<Recorded> requests() const;

 private:
  void handle(const httplib::Request& request, httplib::Response& response);

  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  Handler handler_;
  std::vector<Recorded> requests_;
};

}  // namespace tw::test
