// A scriptable stand-in for a local Ollama server on 127.0.0.1 (a port chosen
// by the system): it answers "/api/tags" and "/api/generate" with scripted
// statuses and bodies and records every request as it arrived.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace tw::test {

class FakeOllama {
 public:
  struct Request {
    std::string method;
    std::string path;
    std::multimap<std::string, std::string> headers;
    std::string body;  // raw bytes
  };
  struct Answer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    // When set, the answer announces the whole body's length but only this
    // many bytes of it are sent before the connection is dropped.
    std::optional<std::size_t> cut_after;
  };

  FakeOllama();
  ~FakeOllama();
  FakeOllama(const FakeOllama&) = delete;
  FakeOllama& operator=(const FakeOllama&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:{port}".
  std::string base() const;

  void set_tags(Answer answer);
  void set_generate(Answer answer);
  // While held, "/api/generate" answers only once released (or the server stops).
  void hold_generate();
  void release_generate();

  std::vector<Request> requests() const;
  // Blocks until at least `count` requests arrived (a real 10 s at most).
  bool await_requests(std::size_t count) const;

 private:
  void record(const Request& request);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  Answer tags_;
  Answer generate_;
  bool held_ = false;
  bool stopping_ = false;
  std::vector<Request> requests_;
};

}  // namespace tw::test
