/*
 * Drives fetch_page end to end against the test server in WebTestWorld, whose resolver and dialer
 * record what was looked up and dialed. The FetchPage fixture installs a table from path to answer
 * as the server's handler, and each test checks the returned text or error and also, through the
 * server's request log and the dialer's attempts, which connections and requests really happened.
 * Cases cover content types, pinning to the vetted address, IPv6 hosts, redirect chains and their
 * limits, body size, lossy decoding, cut bodies, transport failures and proxy variables.
 */
#include "web/fetch_page.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "support/loopback.h"
#include "support/web_test_world.h"

namespace tw {
namespace {

using test::WebTestWorld;

// Prefixing ok or error lets one string comparison cover both outcomes.
std::string result_text(const std::expected<std::string, std::string>& result) {
  return result ? "ok: " + *result : "error: " + result.error();
}

class FetchPage : public ::testing::Test {
 protected:
  // Answers each path with a status, headers and a body.
  struct Answer {
    // Defaults to 200 so a case only spells out headers and body.
    int status = 200;
    // A multimap lets an answer carry the same header name more than once.
    std::multimap<std::string, std::string> headers;
    std::string body;
  };
  // Replaces the server's handler; answers is captured by value, so the table lives as long as the
  // handler, and any path not in it gets a 404 with no body.
  void serve(std::map<std::string, Answer> answers) {
    world.server.on_request(
        [answers](const httplib::Request& request, httplib::Response& response) {
          auto found = answers.find(request.path);
          if (found == answers.end()) {
            response.status = 404;
            return;
          }
          response.status = found->second.status;
          for (const auto& [name, value] : found->second.headers) response.set_header(name, value);
          response.body = found->second.body;
        });
  }
  std::expected<std::string, std::string> fetch(const std::string& url) {
    return fetch_page(world.access(), url);
  }

  WebTestWorld world;
};

TEST_F(FetchPage, ReadsPagesByContentType) {
  struct Case {
    std::optional<std::string> content_type;
    std::string result;
  };
  const Case cases[] = {
      {"text/html; charset=utf-8", "ok: Hola\nmundo"},
      {"application/xhtml+xml", "ok: Hola\nmundo"},
      {"TEXT/HTML", "ok: Hola\nmundo"},
      {"image/svg+xml", "ok: <h1>Hola</h1><p>mundo</p>"},
      {"application/ld+json", "ok: <h1>Hola</h1><p>mundo</p>"},
      {"text/plain", "ok: <h1>Hola</h1><p>mundo</p>"},
      {std::nullopt, "ok: <h1>Hola</h1><p>mundo</p>"},
      {"application/pdf", "error: tipo de contenido no legible (application/pdf)"},
      {"Application/PDF", "error: tipo de contenido no legible (application/pdf)"},
      {"image/png", "error: tipo de contenido no legible (image/png)"},
  };
  for (const auto& c : cases) {
    // The same HTML body is served under each type; only types containing html come back
    // converted, the rest exactly as sent.
    Answer answer{200, {}, "<h1>Hola</h1><p>mundo</p>"};
    if (c.content_type) answer.headers.emplace("Content-Type", *c.content_type);
    // The handler is installed again for each case, so no case sees another's answer.
    serve({{"/p", answer}});
    EXPECT_EQ(result_text(fetch(world.url("pages.web.test", "/p"))), c.result)
        << c.content_type.value_or("(none)");
  }
}

TEST_F(FetchPage, SendsOneRequestWithThePageUserAgentToThePinnedAddress) {
  serve({{"/p", {200, {{"Content-Type", "text/plain"}}, "hola"}}});
  EXPECT_EQ(result_text(fetch(world.url("pages.web.test", "/p"))), "ok: hola");
  auto requests = world.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].user_agent, PAGE_USER_AGENT);
  EXPECT_EQ(requests[0].host, "pages.web.test");
  EXPECT_EQ(world.network.dialer.attempts(), std::vector<std::string>{"198.18.0.1:443"});
}

TEST_F(FetchPage, ReadsAPageAtAPublicIpv6Address) {
  serve({{"/p", {200, {{"Content-Type", "text/plain"}}, "hola seis"}}});
  // An IPv6 literal goes in brackets, and the Host header keeps them.
  std::string host = "[" + std::string(test::kPublicTestIpv6) + "]";
  EXPECT_EQ(result_text(fetch(world.url(host, "/p"))), "ok: hola seis");
  auto requests = world.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].host, host);
  EXPECT_EQ(world.network.dialer.attempts(),
            std::vector<std::string>{std::string(test::kPublicTestIpv6) + ":443"});
}

TEST_F(FetchPage, Ipv6AddressesCarryingALocalIpv4AddressAreNeverReached) {
  serve({{"/p", {200, {{"Content-Type", "text/plain"}}, "secreto"}}});
  for (std::string host :
       {"[::ffff:127.0.0.1]", "[::ffff:0:127.0.0.1]", "[2002:7f00:1::]", "[64:ff9b::7f00:1]"}) {
    EXPECT_EQ(result_text(fetch(world.url(host, "/p"))), "error: el host apunta a la red local")
        << host;
  }
  EXPECT_TRUE(world.network.dialer.attempts().empty());
  EXPECT_TRUE(world.server.requests().empty());
}

TEST_F(FetchPage, FollowsRedirects) {
  // Absolute targets on other hosts, for the cross-host redirect and for the refusal of a local
  // address.
  std::string other = world.url("other.web.test", "/fin");
  std::string local = world.url("local.web.test", "/secreto");
  serve({
      {"/r1", {302, {{"Location", "/r2"}}, ""}},
      {"/r2", {301, {{"Location", "r3"}}, ""}},
      {"/r3", {307, {{"Location", other}}, ""}},
      {"/fin", {200, {{"Content-Type", "text/plain"}}, "llegué"}},
      {"/s1", {302, {{"Location", "/s2"}}, ""}},
      {"/s2", {302, {{"Location", "/s3"}}, ""}},
      {"/s3", {302, {{"Location", "/s4"}}, ""}},
      {"/s4", {302, {{"Location", "/fin"}}, ""}},
      {"/empty", {302, {{"Location", ""}}, ""}},
      {"/to-local", {302, {{"Location", local}}, ""}},
      {"/to-http", {302, {{"Location", "http://pages.web.test/"}}, ""}},
      {"/to-credentials", {302, {{"Location", "https://u:p@pages.web.test/"}}, ""}},
      {"/not-modified", {304, {}, ""}},
      {"/odd-location", {302, {{"Location", "/caf\xC3\xA9"}}, ""}},
      {"/bad-location", {302, {{"Location", "https://[nope/"}}, ""}},
      {"/missing", {404, {}, "no está"}},
      {"/error", {503, {}, ""}},
  });
  struct Case {
    std::string path;
    std::string result;
    std::size_t requests;
  };
  // requests counts server requests per fetch: /r1 follows absolute-path, relative and cross-host
  // Locations in four requests, /s1 needs five and stops at four, and /empty loops on itself up to
  // the same cap; refused targets cost only the first request.
  const Case cases[] = {
      {"/r1", "ok: llegué", 4},
      {"/s1", "error: demasiadas redirecciones", 4},
      {"/empty", "error: demasiadas redirecciones", 4},
      {"/to-local", "error: el host apunta a la red local", 1},
      {"/to-http", "error: solo se leen páginas https", 1},
      {"/to-credentials", "error: la URL no puede llevar credenciales", 1},
      {"/not-modified", "error: redirección sin destino", 1},
      {"/odd-location", "error: redirección sin destino", 1},
      {"/bad-location", "error: redirección inválida", 1},
      {"/missing", "error: respondió HTTP 404", 1},
      {"/error", "error: respondió HTTP 503", 1},
  };
  for (const auto& c : cases) {
    // The server's log grows across cases, so each case counts only the requests made since it
    // started.
    std::size_t before = world.server.requests().size();
    EXPECT_EQ(result_text(fetch(world.url("pages.web.test", c.path))), c.result) << c.path;
    EXPECT_EQ(world.server.requests().size() - before, c.requests) << c.path;
  }
  // No connection was ever attempted to anything but the two public test hosts.
  for (const auto& attempt : world.network.dialer.attempts())
    EXPECT_TRUE(attempt == "198.18.0.1:443" || attempt == "198.18.0.2:443") << attempt;
}

TEST_F(FetchPage, BodyLimitIsThreeMebibytes) {
  serve({
      {"/exact", {200, {{"Content-Type", "text/plain"}}, std::string(MAX_PAGE_BYTES, 'a')}},
      {"/over", {200, {{"Content-Type", "text/plain"}}, std::string(MAX_PAGE_BYTES + 1, 'a')}},
      {"/over-redirect", {302, {{"Location", "/exact"}}, std::string(MAX_PAGE_BYTES + 1, 'r')}},
      {"/over-missing", {404, {}, std::string(MAX_PAGE_BYTES + 1, 'n')}},
  });
  // A body of exactly MAX_PAGE_BYTES is accepted; one byte more is refused.
  auto exact = fetch(world.url("pages.web.test", "/exact"));
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->size(), MAX_PAGE_BYTES);
  EXPECT_EQ(result_text(fetch(world.url("pages.web.test", "/over"))),
            "error: la página es demasiado grande");
  // A redirect or an error status is decided by the answer's head, not its body.
  auto redirected = fetch(world.url("pages.web.test", "/over-redirect"));
  ASSERT_TRUE(redirected) << redirected.error();
  EXPECT_EQ(redirected->size(), MAX_PAGE_BYTES);
  EXPECT_EQ(result_text(fetch(world.url("pages.web.test", "/over-missing"))),
            "error: respondió HTTP 404");
}

TEST_F(FetchPage, NonUtf8BodyIsDecodedLossily) {
  // Here \xE9 and \xF1 are each followed by a byte that is not a continuation byte, so each
  // becomes one U+FFFD and the byte after it is kept.
  serve(
      {{"/latin1", {200, {{"Content-Type", "text/plain; charset=iso-8859-1"}}, "caf\xE9 ol\xE9"}},
       {"/html", {200, {{"Content-Type", "text/html; charset=windows-1252"}}, "<p>ni\xF1o</p>"}}});
  EXPECT_EQ(result_text(fetch(world.url("pages.web.test", "/latin1"))), "ok: caf\uFFFD ol\uFFFD");
  EXPECT_EQ(result_text(fetch(world.url("pages.web.test", "/html"))), "ok: ni\uFFFDo");
}

TEST_F(FetchPage, BrokenBodyIsReported) {
  world.server.on_request([](const httplib::Request&, httplib::Response& response) {
    // Declares 1000 bytes, sends 13, then aborts, so the body ends short of its declared length.
    response.set_content_provider(1000, "text/plain",
                                  [](size_t offset, size_t, httplib::DataSink& sink) {
                                    if (offset > 0)
                                      return false;  // drop the connection after the first part
                                    sink.write("primera parte", 13);
                                    return true;
                                  });
  });
  EXPECT_EQ(result_text(fetch(world.url("pages.web.test", "/"))), "error: se cortó la descarga");
}

TEST_F(FetchPage, TransportFailuresAreNoAnswer) {
  {
    // A port where no server accepts connections; the refusal is reported as no answer, not as a
    // message of its own.
    test::RefusingPort nobody;
    std::string closed = "https://pages.web.test:" + std::to_string(nobody.port()) + "/";
    EXPECT_EQ(result_text(fetch(closed)), "error: no respondió");
  }

  // A certificate that no trusted authority signed.
  serve({{"/", {200, {{"Content-Type", "text/plain"}}, "hola"}}});
  // Same resolver and dialer as the world, but an empty last argument; the server's certificate is
  // then not trusted and the fetch gets no answer.
  WebAccess untrusting(world.network.resolver, world.network.dialer.dialer(), "");
  EXPECT_EQ(result_text(fetch_page(untrusting, world.url("pages.web.test"))),
            "error: no respondió");

  // Text that does not parse and a name the resolver does not know each fail with their own
  // message.
  EXPECT_EQ(result_text(fetch("no es una URL")), "error: URL inválida");
  EXPECT_EQ(result_text(fetch("https://desconocido.web.test/")),
            "error: no se pudo resolver el host");
}

TEST_F(FetchPage, ProxyFromTheEnvironmentIsIgnored) {
  serve({{"/", {200, {{"Content-Type", "text/plain"}}, "directo"}}});
  // The variables are cleared right after the fetch and before the checks, so they do not stay set
  // for later tests.
  const char* names[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"};
  for (const char* name : names) setenv(name, "http://198.18.0.99:3128", 1);
  auto result = fetch(world.url("pages.web.test"));
  for (const char* name : names) unsetenv(name);
  EXPECT_EQ(result_text(result), "ok: directo");
  // Only the page's own address was dialed, never the proxy address.
  EXPECT_EQ(world.network.dialer.attempts(), std::vector<std::string>{"198.18.0.1:443"});
}

}  // namespace
}  // namespace tw
