#include "support/web_test_server.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>

namespace tw::test {

WebTestServer::WebTestServer(const TestCa& ca)
    : server_(std::make_unique<httplib::SSLServer>(ca.cert_file().c_str(), ca.key_file().c_str())) {
  if (!server_->is_valid()) throw std::runtime_error("web test server: bad certificate");
  auto handle = [this](const httplib::Request& request, httplib::Response& response) {
    this->handle(request, response);
  };
  server_->Get(".*", handle);
  server_->Post(".*", handle);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("web test server: cannot bind");
  auto ended = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread([this, ended] {
    server_->listen_after_bind();
    *ended = true;
  });
  // stop() is lost on a server that has not started its loop yet, so the
  // object is handed out only once the server runs, however long a loaded
  // machine takes to start the thread.
  while (!server_->is_running()) {
    if (*ended) {
      thread_.join();
      throw std::runtime_error("web test server: cannot listen");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

WebTestServer::~WebTestServer() {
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
    handler = handler_;
  }
  if (handler) {
    handler(request, response);
  } else {
    response.status = 404;
  }
}

}  // namespace tw::test
