/*
 * Runs a cpp-httplib server on a loopback port from a background thread. Each handler call first
 * copies the request into requests_, then picks a scripted answer under mutex_. One condition
 * variable serves both the hold on /api/generate and await_requests. The destructor sets stopping_
 * and wakes held requests before it stops the server and joins the thread.
 */
#include "support/fake_ollama.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "support/loopback.h"

namespace tw::test {

FakeOllama::FakeOllama() : server_(std::make_unique<httplib::Server>()) {
  tags_.body = R"({"models":[]})";
  generate_.body = R"({"response":""})";
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    Request copy{req.method, req.path, {}, req.body};
    for (const auto& [name, value] : req.headers) copy.headers.emplace(name, value);
    // The request is recorded before any hold, so await_requests also counts a generate request
    // that is being held.
    record(copy);
    Answer answer;
    {
      std::unique_lock lock(mutex_);
      if (req.path == "/api/generate") {
        // Waits until release_generate or the destructor; generate_ is read after the wait, so a
        // set_generate made during the hold takes effect.
        cv_.wait(lock, [this] { return !held_ || stopping_; });
        answer = generate_;
      } else if (req.path == "/api/tags") {
        answer = tags_;
      } else {
        // Any other path gets a plain-text 404.
        answer = {404, "404 page not found", "text/plain"};
      }
    }
    res.status = answer.status;
    if (answer.cut_after) {
      // A cut_after larger than the body is clamped to the whole body; a 100-byte body with
      // cut_after 40 announces 100 bytes but sends 40.
      const std::size_t sent = std::min(*answer.cut_after, answer.body.size());
      res.set_content_provider(
          answer.body.size(), answer.content_type.c_str(),
          [body = answer.body, sent](std::size_t, std::size_t, httplib::DataSink& sink) {
            sink.write(body.data(), sent);
            // Returning false from the content provider ends the transfer short of the announced
            // length.
            return false;  // ends the answer here: the connection is dropped
          });
      return;
    }
    res.set_content(answer.body, answer.content_type.c_str());
  };
  server_->Get(".*", handle);
  server_->Post(".*", handle);
  port_ = server_->bind_to_any_port("127.0.0.1");
  // A port of 0 or less from bind_to_any_port means binding failed.
  if (port_ <= 0) throw std::runtime_error("fake Ollama could not bind a loopback port");
  thread_ = start_server_loop(*server_);
}

FakeOllama::~FakeOllama() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Held generate requests are woken under the lock so they can return before the server is
    // stopped and its thread joined.
    cv_.notify_all();
  }
  server_->stop();
  thread_.join();
}

std::string FakeOllama::base() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeOllama::set_tags(Answer answer) {
  std::lock_guard lock(mutex_);
  tags_ = std::move(answer);
}

void FakeOllama::set_generate(Answer answer) {
  std::lock_guard lock(mutex_);
  generate_ = std::move(answer);
}

void FakeOllama::hold_generate() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void FakeOllama::release_generate() {
  std::lock_guard lock(mutex_);
  held_ = false;
  cv_.notify_all();
}

std::vector<FakeOllama::Request> FakeOllama::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool FakeOllama::await_requests(std::size_t count) const {
  std::unique_lock lock(mutex_);
  // Returns false if fewer than count requests arrived within 10 s of real time.
  return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return requests_.size() >= count; });
}

void FakeOllama::record(const Request& request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(request);
  cv_.notify_all();
}

}  // namespace tw::test
