/*
 * Tests http_request and its helpers against loopback peers: an httplib server whose handlers
 * record what arrives, and raw peers that answer with fixed bytes. Each test builds an
 * HttpRequest, sends it and checks either the answer or the error kind and partial response. Tests
 * that name non-loopback addresses pass a dialer that rewrites or refuses each address before the
 * socket connects, so every connection stays on this machine. Proxy behaviour is driven through
 * environment variables that ScopedEnv sets and restores.
 */
#include "util/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "support/loopback.h"
#include "support/raw_http_peer.h"

namespace tw {
namespace {

// A loopback HTTP server whose handlers the test sets, recording what arrives.
class LoopbackServer {
 public:
  LoopbackServer() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = test::start_server_loop(server_);
  }
  // Releases any handler blocked in hold() before stopping the server and joining its loop thread,
  // so a held answer does not delay teardown until its ten-second limit.
  ~LoopbackServer() {
    release();
    server_.stop();
    thread_.join();
  }
  httplib::Server& server() { return server_; }
  int port() const { return port_; }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int hits() const { return hits_.load(); }
  void count_hit() { ++hits_; }
  // Lets a handler hold its answer until the test is done with the client side.
  void hold() {
    // Returns after ten seconds even without release(), so a failing test cannot keep a handler
    // blocked forever.
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return released_; });
  }
  // released_ is never reset, so after this every later hold() returns at once.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> hits_{0};
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
};

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is saved before the change; a null `value` unsets the variable for the test.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // Restores the exact earlier state: a variable that was unset is unset again, not set to
    // empty.
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; every caller here passes a
  // literal.
  const char* name_;
  std::optional<std::string> old_;
};

// Lets a request reach loopback addresses only.
bool loopback_only(sockaddr* address, socklen_t) {
  // Every non-IPv4 address is refused.
  if (address->sa_family != AF_INET) return false;
  return (ntohl(reinterpret_cast<sockaddr_in*>(address)->sin_addr.s_addr) >> 24) == 127;
}

// Checks both directions: what the server receives (body, extra headers, user agent) and what
// comes back (status, body, and header values looked up without regard to case).
TEST(Http, PostSendsBodyAndHeadersAndReadsTheAnswer) {
  LoopbackServer s;
  std::string seen_body, seen_auth, seen_type, seen_agent;
  s.server().Post("/api/bus", [&](const httplib::Request& req, httplib::Response& res) {
    seen_body = req.body;
    seen_auth = req.get_header_value("Authorization");
    seen_type = req.get_header_value("Content-Type");
    seen_agent = req.get_header_value("User-Agent");
    res.status = 201;
    res.set_header("X-Extra", "  spaced value ");
    res.set_content("{\"ok\":true}", "application/json");
  });
  HttpRequest r;
  r.method = "POST";
  r.url = s.url("/api/bus");
  // "Bearer " is not empty, so it goes out as a name-colon-value line rather than the
  // name-semicolon form used for empty values.
  r.headers = {{"Authorization", "Bearer "}, {"Content-Type", "application/json"}};
  r.body = "{\"a\":1}";
  r.user_agent = "Tamberlowick-Test/1";
  auto answer = http_request(r);
  ASSERT_TRUE(answer) << answer.error().detail;
  EXPECT_EQ(answer->status, 201);
  EXPECT_EQ(answer->body, "{\"ok\":true}");
  // on_header strips the spaces the handler put around this value.
  EXPECT_EQ(answer->header("x-extra").value_or(""), "spaced value");
  EXPECT_EQ(answer->header("content-type").value_or(""), "application/json");
  EXPECT_EQ(seen_body, "{\"a\":1}");
  EXPECT_EQ(seen_auth, "Bearer");  // the server trims; the header itself was sent
  EXPECT_EQ(seen_type, "application/json");
  EXPECT_EQ(seen_agent, "Tamberlowick-Test/1");
}

TEST(Http, RedirectsAreReturnedNotFollowed) {
  LoopbackServer s;
  s.server().Get("/from", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/to");
  });
  s.server().Get("/to", [&](const httplib::Request&, httplib::Response& res) {
    s.count_hit();
    res.set_content("x", "text/plain");
  });
  auto answer = http_request({.url = s.url("/from")});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 302);
  EXPECT_EQ(answer->header("location").value_or(""), "/to");
  // A followed redirect would have reached /to and counted a hit.
  EXPECT_EQ(s.hits(), 0);
}

TEST(Http, BodyCapAcceptsExactlyTheLimit) {
  LoopbackServer s;
  s.server().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(100'000, 'x'), "text/plain");
  });
  HttpRequest r{.url = s.url("/big")};
  r.max_body_bytes = 100'000;
  // The limit is inclusive: a body of exactly max_body_bytes succeeds.
  auto exact = http_request(r);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->body.size(), 100'000u);
  // Now the 100,000-byte body crosses the limit by one byte, on_body stops the transfer, and the
  // partial response still carries the 200 parsed from the headers.
  r.max_body_bytes = 99'999;
  auto over = http_request(r);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, HttpErrorKind::too_large);
  EXPECT_EQ(over.error().partial.status, 200);
}

TEST(Http, TimeoutAndRefusedConnectionAreTold) {
  LoopbackServer s;
  s.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    // Blocks the answer so the 200 ms timeout always expires first.
    s.hold();
    res.set_content("late", "text/plain");
  });
  HttpRequest slow{.url = s.url("/slow")};
  slow.timeout = std::chrono::milliseconds(200);
  auto timed_out = http_request(slow);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, HttpErrorKind::timeout);

  // Frees the handler still held from the timed-out request before moving on.
  s.release();
  test::RefusingPort nobody;
  auto refused = http_request({.url = nobody.url() + "/"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpErrorKind::transport);
  // Nothing answered on the refused port, so no status was recorded.
  EXPECT_EQ(refused.error().partial.status, 0);
}

TEST(Http, ControlBytesInHeadersAreRefusedBeforeSending) {
  LoopbackServer s;
  s.server().Get("/", [&](const httplib::Request&, httplib::Response&) { s.count_hit(); });
  // Each value holds a control byte other than tab (CR LF, NUL, DEL, a lone LF); each must fail
  // before any connection is made.
  for (const std::string& bad : std::vector<std::string>{"Bearer x\r\nX-Evil: 1", std::string("a\0b", 3), "a\x7f", "a\nb"}) {
    HttpRequest r{.url = s.url()};
    r.headers = {{"Authorization", bad}};
    auto answer = http_request(r);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, HttpErrorKind::invalid_request);
  }
  HttpRequest tab{.url = s.url()};
  tab.headers = {{"X-Tab", "a\tb"}};
  EXPECT_TRUE(http_request(tab));
  // Tab is accepted, and a single hit shows that only this last request reached the server.
  EXPECT_EQ(s.hits(), 1);
}

TEST(Http, OnlyHttpAndHttpsAreSpoken) {
  // Other schemes and a string that is no URL all fail before anything is sent, as
  // invalid_request.
  for (const char* url : {"ftp://127.0.0.1/", "file:///etc/passwd", "gopher://127.0.0.1/", "not a url"}) {
    auto answer = http_request({.url = url});
    ASSERT_FALSE(answer) << url;
    EXPECT_EQ(answer.error().kind, HttpErrorKind::invalid_request) << url;
  }
}

TEST(Http, LoopbackRequestsIgnoreTheEnvironmentProxy) {
  LoopbackServer s;
  s.server().Get("/", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("direct", "text/plain");
  });
  // A proxy that would refuse whatever reached it.
  test::RawHttpPeer proxy("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  // Lower-case, upper-case and catch-all proxy variables are all set, so the direct answer cannot
  // come from one variable being overlooked.
  ScopedEnv http_proxy("http_proxy", proxy.url().c_str());
  ScopedEnv http_proxy_upper("HTTP_PROXY", proxy.url().c_str());
  ScopedEnv all_proxy("ALL_PROXY", proxy.url().c_str());
  auto answer = http_request({.url = s.url()});
  ASSERT_TRUE(answer) << answer.error().detail;
  EXPECT_EQ(answer->body, "direct");
}

TEST(Http, LoopbackHostTable) {
  struct Case {
    const char* host;
    bool loopback;
  } cases[] = {{"localhost", true},  {"LOCALHOST", true},  {"a.localhost", true},
               {"127.0.0.1", true},  {"127.9.9.9", true},  {"[::1]", true},
               {"::1", true},        {"localhost.evil", false}, {"10.0.0.1", false},
               {"[::2]", false},     {"example.com", false}};
  // Bracketed and bare ::1 both count; a name that only starts with localhost and another IPv6
  // address do not.
  for (const auto& c : cases) EXPECT_EQ(is_loopback_host(c.host), c.loopback) << c.host;
}

// Maps every IPv4 address to the loopback test server and counts the calls.
struct CountingDialer {
  // The loopback server's port, written into every accepted address.
  int port;
  std::atomic<int> calls{0};
  // The address libcurl was about to reach, in dotted form, captured before it is rewritten.
  std::string last_address;
  HttpDialer make() {
    // Captures `this`, so the dialer must not outlive the CountingDialer; each test keeps both on
    // the stack past its requests.
    return [this](sockaddr* address, socklen_t) {
      ++calls;
      // IPv6 addresses are refused, so only IPv4 is redirected to the server.
      if (address->sa_family != AF_INET) return false;
      auto* in = reinterpret_cast<sockaddr_in*>(address);
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      last_address = text;
      in->sin_port = htons(static_cast<uint16_t>(port));
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      return true;
    };
  }
};

// One dialer serves all three requests, so `calls` accumulates: one per request that got as far as
// opening a socket.
TEST(Http, PinnedAddressIsTheOnlyOneReached) {
  LoopbackServer s;
  std::string seen_host;
  s.server().Get("/", [&](const httplib::Request& req, httplib::Response& res) {
    seen_host = req.get_header_value("Host");
    res.set_content("pinned", "text/plain");
  });
  CountingDialer dialer{s.port()};

  // A name that no resolver knows reaches the pinned "public" address.
  HttpRequest r{.url = "http://pages.example.test:8080/"};
  // The host name resolves only through the resolve entry built from this address.
  r.pinned_address = "198.18.0.7";
  r.dialer = dialer.make();
  auto answer = http_request(r);
  ASSERT_TRUE(answer) << answer.error().detail << " " << static_cast<int>(answer.error().kind);
  EXPECT_EQ(answer->body, "pinned");
  // The Host header keeps the URL's name and port: pinning changes where the socket goes, not what
  // is sent.
  EXPECT_EQ(seen_host, "pages.example.test:8080");
  EXPECT_EQ(dialer.calls.load(), 1);

  // The dialer saw the pinned address before rewriting it to loopback.
  EXPECT_EQ(dialer.last_address, "198.18.0.7");

  // A URL naming its address is pinned by that address itself...
  HttpRequest literal{.url = "http://198.18.0.7:8080/"};
  literal.pinned_address = "198.18.0.7";
  literal.dialer = dialer.make();
  // A numeric host gets no resolve entry; the socket-open check alone pins it.
  ASSERT_TRUE(http_request(literal));
  EXPECT_EQ(dialer.calls.load(), 2);

  // ...and one naming another address never reaches it: no socket is opened.
  HttpRequest other{.url = "http://198.18.0.8:8080/"};
  other.pinned_address = "198.18.0.7";
  other.dialer = dialer.make();
  auto refused = http_request(other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpErrorKind::transport);
  EXPECT_EQ(dialer.calls.load(), 2);
}

// The tunnel's target never answers, so anything with a status or body could only have come from
// the proxy.
TEST(Http, AProxysTunnelAnswerIsNotThePeersStatus) {
  // The proxy opens the tunnel, then the connection ends before TLS: no answer
  // came from the server, whatever the proxy said.
  for (const char* reply : {"HTTP/1.1 200 Connection established\r\n\r\n",
                            "HTTP/1.1 403 Forbidden\r\nContent-Length: 4\r\n\r\nnope"}) {
    test::RawHttpPeer proxy(reply);
    ScopedEnv https_proxy("https_proxy", proxy.url().c_str());
    // Only lower-case https_proxy is left set; the upper-case form and both no_proxy forms are
    // cleared so nothing else decides.
    ScopedEnv https_proxy_upper("HTTPS_PROXY", nullptr);
    ScopedEnv no_proxy("no_proxy", nullptr);
    ScopedEnv no_proxy_upper("NO_PROXY", nullptr);
    HttpRequest r{.url = "https://198.18.0.1/api/bus"};
    // Allows the connection to the loopback proxy and refuses any direct attempt to reach
    // 198.18.0.1.
    r.dialer = loopback_only;
    auto answer = http_request(r);
    ASSERT_FALSE(answer) << reply;
    // The CONNECT line proves the proxy was used; port 443 is the https default filled in by the
    // URL parser.
    EXPECT_TRUE(proxy.request().starts_with("CONNECT 198.18.0.1:443 ")) << proxy.request();
    EXPECT_EQ(answer.error().kind, HttpErrorKind::transport) << reply;
    // Neither the tunnel's 200 nor the 403 and its body may be reported as the server's answer.
    EXPECT_EQ(answer.error().partial.status, 0) << reply;
    EXPECT_EQ(answer.error().partial.body, "") << reply;
  }
}

TEST(Http, AnInterimAnswerAloneIsNoAnswer) {
  test::RawHttpPeer server("HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n");
  // on_header stores a 1xx status as 0, so with no final answer after the 103 the partial status
  // stays 0.
  auto answer = http_request({.url = server.url() + "/"});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, HttpErrorKind::transport);
  EXPECT_EQ(answer.error().partial.status, 0);
}

TEST(Http, AMalformedAnswerIsATransportFailure) {
  // The request went out; what came back was not HTTP.
  for (const char* reply :
       {"HTTP/1.1 2000 OK\r\nContent-Length: 0\r\n\r\n", "SSH-2.0-OpenSSH_9.2\r\n"}) {
    test::RawHttpPeer server(reply);
    // A four-digit status and a non-HTTP banner both end as transport failures; the request-line
    // check shows the request was sent before the reply was rejected.
    auto answer = http_request({.url = server.url() + "/"});
    ASSERT_FALSE(answer) << reply;
    EXPECT_EQ(answer.error().kind, HttpErrorKind::transport) << reply;
    EXPECT_TRUE(server.request().starts_with("GET / HTTP/1.1\r\n")) << server.request();
  }
}

TEST(Http, AnAbortFiredBeforehandSendsNothing) {
  LoopbackServer s;
  s.server().Get("/", [&](const httplib::Request&, httplib::Response& res) {
    s.count_hit();
    res.set_content("x", "text/plain");
  });
  StopSender abort;
  // The signal is already set before http_request is called; the test requires the aborted kind
  // and no hit at the server.
  abort.stop();
  HttpRequest r{.url = s.url()};
  r.abort = abort.signal();
  auto answer = http_request(r);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, HttpErrorKind::aborted);
  EXPECT_EQ(s.hits(), 0);
}

TEST(Http, AbortSignalEndsARequestInProgress) {
  StopSender abort;
  LoopbackServer s;
  // The abort fires once the request has arrived, while its answer is held.
  s.server().Get("/hang", [&](const httplib::Request&, httplib::Response& res) {
    // The handler fires the abort itself, so the signal goes off only after the request arrived;
    // the transfer must end as aborted while the answer is still held.
    abort.stop();
    s.hold();
    res.set_content("late", "text/plain");
  });
  HttpRequest r{.url = s.url("/hang")};
  r.abort = abort.signal();
  auto answer = http_request(r);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, HttpErrorKind::aborted);
}

}  // namespace
}  // namespace tw
