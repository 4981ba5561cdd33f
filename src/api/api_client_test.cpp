/*
 * Exercises ApiClient and its helpers from outside: create's URL rules through a table of accepted
 * and refused addresses, ApiError::display, the request body builder, and call/call_answered
 * against a fake bus service. Where the exact bytes on the wire matter, a raw HTTP peer answers
 * with hand-written text or records the request as sent: a body cut short, an interim 1xx answer
 * with no final one, the header with an empty token. A refusing port covers the case where no
 * connection is made at all.
 */
#include "api/api_client.h"

#include <gtest/gtest.h>

#include "support/fake_service.h"
#include "support/loopback.h"
#include "support/raw_http_peer.h"

namespace tw {
namespace {

using test::FakeService;
using test::Reply;

constexpr const char* kBadUrl = "La URL del servidor no es válida.";
constexpr const char* kNeedsHttps = "El servidor debe usar https:// (http:// solo en localhost).";

TEST(ApiClientCreate, UrlRules) {
  struct Case {
    const char* server;
    const char* endpoint;  // nullptr when creation fails
    const char* error;
  } cases[] = {
      // No scheme, nothing usable.
      {"orquestador.example.com", nullptr, kBadUrl},
      {"", nullptr, kBadUrl},
      {"   ", nullptr, kBadUrl},
      {"http://", nullptr, kBadUrl},
      // Schemes other than https, and http away from this machine.
      {"ftp://localhost", nullptr, kNeedsHttps},
      {"ftp://orquestador.example.com", nullptr, kNeedsHttps},
      {"http://orquestador.example.com", nullptr, kNeedsHttps},
      {"http://[::1]:8080", nullptr, kNeedsHttps},
      {"http://localhost.example.com", nullptr, kNeedsHttps},
      {"http://evillocalhost", nullptr, kNeedsHttps},
      {"http://localhost@evil.example", nullptr, kNeedsHttps},
      {"http://127.0.0.2", nullptr, kNeedsHttps},
      // A query or a fragment would swallow the suffix; credentials in the
      // address would be stored and shown in the clear. Empty ones count too.
      {"https://orq.example.com/ruta?x=1#y", nullptr, kBadUrl},
      {"https://orq.example.com/ruta?x=1", nullptr, kBadUrl},
      {"https://orq.example.com/ruta#y", nullptr, kBadUrl},
      {"https://orq.example.com/?", nullptr, kBadUrl},
      {"https://orq.example.com/#", nullptr, kBadUrl},
      {"https://orq.example.com?/", nullptr, kBadUrl},
      {"https://orq.example.com/api/bus?", nullptr, kBadUrl},
      {"http://localhost:3000/#/", nullptr, kBadUrl},
      {"https://user:pw@orq.example.com", nullptr, kBadUrl},
      {"https://user@orq.example.com", nullptr, kBadUrl},
      {"https://:@orq.example.com", nullptr, kBadUrl},
      {"https://@orq.example.com", nullptr, kBadUrl},
      {"http://ana@localhost:3000", nullptr, kBadUrl},
      // http on a local host, with or without a port.
      {"http://localhost", "http://localhost/api/bus", nullptr},
      {"http://localhost:3000", "http://localhost:3000/api/bus", nullptr},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/api/bus", nullptr},
      {"http://panel.localhost", "http://panel.localhost/api/bus", nullptr},
      {"HTTP://Panel.LOCALHOST:9", "HTTP://Panel.LOCALHOST:9/api/bus", nullptr},
      // White space and trailing slashes go; a path stays; the suffix is not doubled.
      {"  https://orq.example.com//  ", "https://orq.example.com/api/bus", nullptr},
      {"\u00a0https://orq.example.com/\u2003", "https://orq.example.com/api/bus", nullptr},
      {"https://orq.example.com/base", "https://orq.example.com/base/api/bus", nullptr},
      {"https://orq.example.com/api/bus", "https://orq.example.com/api/bus", nullptr},
      {"https://orq.example.com/api/bus/", "https://orq.example.com/api/bus", nullptr},
      {"https://orq.example.com/a@b/c;d", "https://orq.example.com/a@b/c;d/api/bus", nullptr},
      {"https://orq.example.com/a%3Fb%23c", "https://orq.example.com/a%3Fb%23c/api/bus", nullptr},
  };
  for (const auto& c : cases) {
    // Token and alias are empty because create takes them as given; only the server text decides
    // the outcome.
    auto client = ApiClient::create(c.server, "", "");
    if (c.endpoint) {
      ASSERT_TRUE(client.has_value()) << c.server << ": " << client.error();
      EXPECT_EQ(client->endpoint(), c.endpoint) << c.server;
    } else {
      // gtest builds the streamed message only when the assertion fails, that is when a client was
      // made, so client->endpoint() is read only then.
      ASSERT_FALSE(client.has_value()) << c.server << " gave " << client->endpoint();
      EXPECT_EQ(client.error(), c.error) << c.server;
    }
  }
}

TEST(ApiErrorDisplay, AddsTheStatusOnlyWhenAnAnswerCame) {
  EXPECT_EQ((ApiError{"Token caducado.", 401}).display(), "Token caducado. (HTTP 401)");
  EXPECT_EQ((ApiError{"No se pudo contactar el servidor.", 0}).display(),
            "No se pudo contactar el servidor.");
}

TEST(BusRequestBody, SortedKeysAndTheClientsOwnActionAndAlias) {
  struct Case {
    const char* payload;
    const char* body;
  } cases[] = {
      {R"({"z":1,"b":{"y":2,"a":[{"d":1,"c":2}]},"action":"otra","alias":"intruso"})",
       R"({"action":"conv-read","alias":"dev-1","b":{"a":[{"c":2,"d":1}],"y":2},"z":1})"},
      {"null", R"({"action":"conv-read","alias":"dev-1"})"},
      {"[1,2]", R"({"action":"conv-read","alias":"dev-1"})"},
      {R"("texto")", R"({"action":"conv-read","alias":"dev-1"})"},
      {"7", R"({"action":"conv-read","alias":"dev-1"})"},
      // Byte order: upper case before lower case, "ñ" (0xC3 0xB1) after "z".
      {R"({"ñ":"año","z":0,"Z":0})",
       R"({"Z":0,"action":"conv-read","alias":"dev-1","z":0,"ñ":"año"})"},
  };
  for (const auto& c : cases) {
    // A payload that is not an object (null, an array, a string, a number) yields only action and
    // alias, and the payload's own action and alias are overwritten by the client's.
    EXPECT_EQ(bus_request_body("conv-read", "dev-1", json::parse(c.payload)), c.body) << c.payload;
  }
}

class ApiClientCall : public ::testing::Test {
 protected:
  // The real 25 s limit: a loaded machine must not turn a slow answer into a
  // failure. Only the time-out test asks for a short one.
  ApiClient client(std::string token = "tmk_clave", std::string alias = "dev-1",
                   std::string server = "",
                   std::chrono::milliseconds timeout = std::chrono::seconds(25)) {
    ApiClientOptions options;
    options.timeout = timeout;
    // An empty server means the fake service; other tests pass a raw peer's or a refusing port's
    // URL.
    auto made = ApiClient::create(server.empty() ? service.base_url() : server, std::move(token),
                                  std::move(alias), options);
    // EXPECT_TRUE rather than ASSERT_TRUE because gtest's ASSERT macros can only be used in
    // functions returning void.
    EXPECT_TRUE(made.has_value());
    return *made;
  }

  FakeService service;
};

TEST_F(ApiClientCall, SendsOnePostWithTheBusHeaders) {
  service.script("conv-read", Reply::json_body(200, {{"ok", true}}));
  auto answer = client("tmk_clave", "dev-1").call("conv-read", {{"id", "c1"}});
  ASSERT_TRUE(answer.has_value()) << answer.error().display();
  EXPECT_EQ(*answer, json({{"ok", true}}));

  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/api/bus");
  EXPECT_EQ(r.body, R"({"action":"conv-read","alias":"dev-1","id":"c1"})");
  // The token is sent as a bearer credential in the header, never in the body.
  EXPECT_EQ(r.header("Authorization"), "Bearer tmk_clave");
  EXPECT_EQ(r.header("User-Agent"), "Tamberlowick-Desktop/0.3");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
}

TEST_F(ApiClientCall, EmptyTokenStillSendsTheBearerHeader) {
  test::RawHttpPeer capture;
  // The client has no allow-list of its own: device-start is sent like any other action.
  ASSERT_TRUE(client("", "", capture.url()).call("device-start", nullptr).has_value());
  // Searching the raw bytes shows the header is written with an empty value rather than left out.
  EXPECT_NE(capture.request().find("\r\nAuthorization: Bearer \r\n"), std::string::npos)
      << capture.request();
  // The body follows the blank line with nothing after it, and "alias" is present even though it
  // is empty.
  EXPECT_TRUE(capture.request().ends_with("\r\n\r\n{\"action\":\"device-start\",\"alias\":\"\"}"))
      << capture.request();
}

TEST_F(ApiClientCall, PathInFrontOfTheSuffixIsKeptAndTheSuffixNotDoubled) {
  service.script_always(test::kAnyAction, Reply::json_body(200, json::object()));
  // Trailing slashes go before the suffix is added, so "/base/" becomes "/base/api/bus", and a
  // base already ending in "/api/bus" is not extended.
  ASSERT_TRUE(client("t", "a", service.base_url() + "/base/").call("map", nullptr).has_value());
  ASSERT_TRUE(client("t", "a", service.base_url() + "/api/bus").call("map", nullptr).has_value());
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/base/api/bus");
  EXPECT_EQ(requests[1].path, "/api/bus");
}

TEST_F(ApiClientCall, StatusMapping) {
  std::string elsewhere = service.base_url() + "/elsewhere";
  Reply redirect = Reply::raw(302, "", "text/plain");
  // The redirect points back at the same fake service, so following it would show up as a second
  // request; the count of one checked per case rules that out.
  redirect.headers = {{"Location", elsewhere}};
  struct Case {
    const char* name;
    Reply reply;
    bool ok;
    json answer;
    std::string message;
    int status;  // of the error, or the one the answer came with
  } cases[] = {
      // An empty answer is the service's null; one that holds something
      // else than JSON is nobody's answer (a proxy's or a portal's page).
      {"2xx with an empty body", Reply::raw(200, ""), true, nullptr, "", 200},
      {"204", Reply::raw(204, ""), true, nullptr, "", 204},
      {"2xx with white space only", Reply::raw(200, " \r\n\t"), true, nullptr, "", 200},
      {"2xx with JSON null", Reply::raw(200, "null"), true, nullptr, "", 200},
      {"2xx that is not JSON", Reply::raw(200, "hola"), false, nullptr,
       "Respuesta inesperada del servidor.", 200},
      {"201 with HTML", Reply::raw(201, "<html>Portal</html>", "text/html"), false, nullptr,
       "Respuesta inesperada del servidor.", 201},
      {"2xx with JSON", Reply::json_body(201, {{"seq", "4"}}), true, {{"seq", "4"}}, "", 201},
      {"401 with an error text", Reply::error(401, "Token caducado."), false, nullptr,
       "Token caducado.", 401},
      {"404 with an empty error text", Reply::error(404, ""), false, nullptr, "", 404},
      {"400 whose error is not a text", Reply::json_body(400, {{"error", 5}}), false, nullptr,
       "Respuesta inesperada del servidor.", 400},
      {"500 with HTML", Reply::raw(500, "<html><body>Error</body></html>", "text/html"), false,
       nullptr, "Respuesta inesperada del servidor.", 500},
      {"409 with a JSON list", Reply::json_body(409, json::array({"error"})), false, nullptr,
       "Respuesta inesperada del servidor.", 409},
      {"302 is not followed", redirect, false, nullptr, "Respuesta inesperada del servidor.", 302},
      {"dropped connection", Reply::dropped(), false, nullptr, "No se pudo contactar el servidor.",
       0},
  };
  // One client serves every case; clear_requests resets the count so each case sees only its own
  // request.
  auto c = client();
  for (auto& test_case : cases) {
    service.clear_requests();
    service.script("conv-list", test_case.reply);
    auto answer = c.call_answered("conv-list", json::object());
    EXPECT_EQ(answer.has_value(), test_case.ok) << test_case.name;
    if (answer) {
      EXPECT_EQ(answer->body, test_case.answer) << test_case.name;
      EXPECT_EQ(answer->status, test_case.status) << test_case.name;
    } else {
      // Worked cases: a 404 whose error is an empty string gives an empty message, since any
      // string member is taken, while a 400 with error 5 or a JSON list keeps the default
      // sentence.
      EXPECT_EQ(answer.error().message, test_case.message) << test_case.name;
      EXPECT_EQ(answer.error().status, test_case.status) << test_case.name;
    }
    EXPECT_EQ(service.request_count(), 1u) << test_case.name;
  }
}

TEST_F(ApiClientCall, TimeOut) {
  service.script("conv-list", Reply::hang());
  // The 300 ms limit makes the hung reply a time-out, reported with status 0 because no answer
  // counts as received.
  auto answer = client("tmk_clave", "dev-1", "", std::chrono::milliseconds(300))
                    .call("conv-list", json::object());
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message, "El servidor tardó demasiado en responder.");
  EXPECT_EQ(answer.error().status, 0);
  service.release();
}

TEST_F(ApiClientCall, ABodyCutOffByTheTimeLimitIsATimeOut) {
  // The status line arrives but only five of the promised 100 bytes do; the limit covers the whole
  // body, so this is a time-out with status 0, not an unreadable 200.
  test::RawHttpPeer capture("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"par", true);
  auto answer = client("tmk_clave", "dev-1", capture.url(), std::chrono::milliseconds(300))
                    .call("map", nullptr);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message, "El servidor tardó demasiado en responder.");
  EXPECT_EQ(answer.error().status, 0);
}

// A body that broke off is not the service's answer, not even when nothing of
// it came.
TEST_F(ApiClientCall, ABodyCutOffByTheServerIsUnreadable) {
  for (std::string start : {"{\"par", ""}) {
    // Here the peer ends the connection early instead: the status is known but the body is not
    // whole, so even the empty start fails as unreadable with 200 rather than being taken as null.
    test::RawHttpPeer capture("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + start);
    auto answer = client("tmk_clave", "dev-1", capture.url()).call("map", nullptr);
    ASSERT_FALSE(answer.has_value()) << start;
    EXPECT_EQ(answer.error().message, "Respuesta inesperada del servidor.");
    EXPECT_EQ(answer.error().status, 200);
  }
}

TEST_F(ApiClientCall, AnInterimAnswerBeforeTheConnectionEndsIsNoAnswer) {
  // A 103 is only an interim answer; with no final status the recorded status stays 0, so the call
  // reports that the server could not be reached.
  test::RawHttpPeer capture("HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n");
  auto answer = client("t", "a", capture.url()).call("map", nullptr);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message, "No se pudo contactar el servidor.");
  EXPECT_EQ(answer.error().status, 0);
}

TEST_F(ApiClientCall, RefusedConnection) {
  test::RefusingPort nobody;
  auto answer = client("t", "a", nobody.url()).call("map", nullptr);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message, "No se pudo contactar el servidor.");
  EXPECT_EQ(answer.error().status, 0);
}

TEST_F(ApiClientCall, TokenWithAControlByteIsNeverSent) {
  service.script_always(test::kAnyAction, Reply::json_body(200, json::object()));
  // The NUL token needs the explicit length 6 ("tmd_", the zero byte, "x"), since a plain literal
  // would end at the zero byte.
  std::vector<std::string> tokens = {"tmd_a\nb", "tmd_a\rb", std::string("tmd_\0x", 6),
                                     "tmd_\x01", "tmd_\x1f", "tmd_\x7f"};
  for (const auto& token : tokens) {
    auto answer = client(token).call("map", nullptr);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().message, "No se pudo contactar el servidor.");
    EXPECT_EQ(answer.error().status, 0);
  }
  // The header check refuses each of these tokens before any request is built, so the service saw
  // nothing.
  EXPECT_EQ(service.request_count(), 0u);

  // A tab is an ordinary header byte.
  ASSERT_TRUE(client("tmd_a\tb").call("map", nullptr).has_value());
  // A tab passes the header check, so exactly one request reaches the service.
  EXPECT_EQ(service.request_count(), 1u);
}

}  // namespace
}  // namespace tw
