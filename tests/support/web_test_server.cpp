/*
 * Runs an httplib SSL server on a loopback port the system picks. Every GET and POST path goes to
 * handle, which records the request and then passes it to the current handler. The constructor
 * checks the certificate, binds, then starts the loop thread.
 */
#include "support/web_test_server.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>

#include "support/loopback.h"

namespace tw::test {

WebTestServer::WebTestServer(const TestCa& ca)
    : server_(std::make_unique<httplib::SSLServer>(ca.cert_file().c_str(), ca.key_file().c_str())) {
  if (!server_->is_valid()) throw std::runtime_error("web test server: bad certificate");
  auto handle = [this](const httplib::Request& request, httplib::Response& response) {
    this->handle(request, response);
  };
  // The pattern ".*" matches every path.
  server_->Get(".*", handle);
  server_->Post(".*", handle);
  // A result of zero or less is taken as a failed bind.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("web test server: cannot bind");
  thread_ = start_server_loop(*server_);
}

WebTestServer::~WebTestServer() {
  // stop comes first so the server loop returns and the join can finish.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void WebTestServer::on_request(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<WebTestServer::Recorded> WebTestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void WebTestServer::handle(const httplib::Request& request, httplib::Response& response) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back({request.method, request.target, request.get_header_value("Host"),
                         request.get_header_value("User-Agent"),
                         request.get_header_value("Content-Type"), request.body});
    // The handler is copied under the lock and called outside it, so it may call on_request or
    // requests() without deadlock.
    handler = handler_;
  }
  if (handler) {
    handler(request, response);
  } else {
    response.status = 404;
  }
}

}  // namespace tw::test
