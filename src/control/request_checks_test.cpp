/*
 * Tests the request checks by feeding built bytes into a RequestReader, closing the peer's side,
 * and comparing the exact answer bytes or a "PASS" marker. A default Parts is a well-formed
 * request. Each case changes one or two parts, and the cases together show the check order: size,
 * form, request line, Origin, Host, token, body. Further tests cover values cut to their start,
 * the nesting limit, constant-time comparison and response encoding.
 */
#include "control/request_checks.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control/response.h"

namespace tw {
namespace {

constexpr std::uint16_t kPort = 4321;
// 48 characters, the length make_control_token produces.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef";

// The answer the endpoint would write for these bytes (the peer closing its
// sending side after them), or "PASS <body>" when every check passes.
std::string answer_for(std::string_view bytes, std::string_view token = kToken) {
  RequestReader reader;
  // All bytes arrive and then the peer closes its sending side, so the reader must decide:
  // complete, too large, malformed or abandoned.
  reader.feed(bytes);
  reader.peer_closed();
  // An abandoned request gets no answer at all, so no bytes are compared.
  if (reader.status() == RequestReader::Status::abandoned) return "no answer";
  auto checked = check_request(reader, token, kPort);
  if (checked.refusal) return response_bytes(*checked.refusal);
  return "PASS " + checked.body.value.dump();
}

std::string http_answer(std::string_view head_line, std::string_view json) {
  // Expected answer bytes: the status line, the JSON content type with charset, the exact length
  // and Connection: close.
  return std::string(head_line) +
         "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
         std::to_string(json.size()) + "\r\nConnection: close\r\n\r\n" + std::string(json);
}

const std::string k413 =
    http_answer("HTTP/1.1 413 Error", R"({"error":"Pedido demasiado grande."})");
const std::string k403 =
    http_answer("HTTP/1.1 403 Forbidden", R"({"error":"Solo para el MCP local de Tamberlowick."})");
const std::string k401 =
    http_answer("HTTP/1.1 401 Unauthorized",
                R"({"error":"Token de control inválido: vuelve a leer control.json."})");
const std::string k400 =
    http_answer("HTTP/1.1 400 Bad Request", R"({"error":"El cuerpo debe ser JSON."})");
const std::string k400_malformed =
    http_answer("HTTP/1.1 400 Bad Request", R"({"error":"Pedido mal formado."})");

// Empty host or auth omits that line; extra is inserted raw before Content-Length; length replaces
// the body's real size when set.
struct Parts {
  std::string line = "POST / HTTP/1.1";
  std::string host = "Host: 127.0.0.1:4321";
  std::string auth = "Authorization: Bearer " + kToken;
  std::string extra;
  std::string body = R"({"action":"estado"})";
  std::string length;  // default: the body's size

  std::string bytes() const {
    std::string out = line + "\r\n";
    if (!host.empty()) out += host + "\r\n";
    if (!auth.empty()) out += auth + "\r\n";
    out += extra;
    out += "Content-Length: " + (length.empty() ? std::to_string(body.size()) : length) + "\r\n";
    return out + "\r\n" + body;
  }
};

// Applies one change to a default, well-formed Parts.
Parts with(auto change) {
  Parts parts;
  change(parts);
  return parts;
}

struct CheckCase {
  std::string name;
  Parts parts;
  std::string expected;
};

TEST(RequestChecksTest, OrderAndForms) {
  const std::string pass = R"(PASS {"action":"estado"})";
  const std::string port = std::to_string(kPort);
  const CheckCase cases[] = {
      {"well formed", {}, pass},
      {"localhost", with([](Parts& p) { p.host = "Host: localhost:4321"; }), pass},
      // 413 before everything else.
      {"too large over 403", with([](Parts& p) {
         // A wrong line, no Host and a length one past 64 KiB still answer 413, because size is
         // checked first.
         p.line = "GET /";
         p.host = "";
         p.length = "65537";
       }),
       k413},
      // 403 over 401 over 400.
      {"403 over 401", with([](Parts& p) {
         // A wrong Host with no token answers 403, because Host is checked before the token.
         p.host = "Host: example.com";
         p.auth = "";
       }),
       k403},
      {"401 over 400", with([](Parts& p) {
         // A missing token with a non-JSON body answers 401, because the token is checked before
         // the body.
         p.auth = "";
         p.body = "not json";
       }),
       k401},
      // Request lines.
      {"lower-case method", with([](Parts& p) { p.line = "post / HTTP/1.1"; }), k403},
      {"other path", with([](Parts& p) { p.line = "POST /x HTTP/1.1"; }), k403},
      {"query", with([](Parts& p) { p.line = "POST /?a=1 HTTP/1.1"; }), k403},
      {"GET", with([](Parts& p) { p.line = "GET / HTTP/1.1"; }), k403},
      {"six bytes", with([](Parts& p) { p.line = "POST /"; }), k403},
      {"seven bytes", with([](Parts& p) { p.line = "POST / "; }), pass},
      {"leading blank", with([](Parts& p) { p.line = " POST / HTTP/1.1"; }), k403},
      // Origin.
      {"ORIGIN empty", with([](Parts& p) { p.extra = "ORIGIN:\r\n"; }), k403},
      {"origin of the app", with([](Parts& p) { p.extra = "Origin: http://127.0.0.1:4321\r\n"; }),
       k403},
      {"Origin without colon", with([](Parts& p) { p.extra = "Origin\r\n"; }), pass},
      // Host.
      {"no host", with([](Parts& p) { p.host = ""; }), k403},
      {"no port", with([](Parts& p) { p.host = "Host: 127.0.0.1"; }), k403},
      {"capital LOCALHOST", with([](Parts& p) { p.host = "Host: LOCALHOST:4321"; }), k403},
      {"IPv6 loopback", with([](Parts& p) { p.host = "Host: [::1]:4321"; }), k403},
      {"leading zero", with([](Parts& p) { p.host = "Host: 127.0.0.1:04321"; }), k403},
      {"other loopback", with([](Parts& p) { p.host = "Host: 127.0.0.2:4321"; }), k403},
      {"blanks around name and value",
       with([](Parts& p) { p.host = " host \t:  127.0.0.1:4321 \t"; }), pass},
      {"invalid UTF-8 in the host", with([](Parts& p) { p.host = "Host: 127.0.0.1:4321\xff"; }),
       k403},
      // Two hosts are malformed whichever comes first, before any other
      // check but the size.
      {"two hosts, right last",
       with([](Parts& p) { p.host = "Host: evil.example\r\nHost: 127.0.0.1:4321"; }),
       k400_malformed},
      {"two hosts, right first",
       with([](Parts& p) { p.host = "Host: 127.0.0.1:4321\r\nHost: evil.example"; }),
       k400_malformed},
      {"malformed over 403 and 401", with([](Parts& p) {
         // Two Host headers make the request malformed, which is answered before the request line,
         // Host and token checks.
         p.line = "GET /";
         p.host = "Host: a\r\nHost: b";
         p.auth = "";
       }),
       k400_malformed},
      {"too large over malformed", with([](Parts& p) {
         // Too large still wins over malformed.
         p.host = "Host: a\r\nHost: b";
         p.length = "65537";
       }),
       k413},
      // Authorization.
      {"no authorization", with([](Parts& p) { p.auth = ""; }), k401},
      {"lower-case scheme", with([](Parts& p) { p.auth = "Authorization: bearer " + kToken; }),
       k401},
      {"wrong token",
       with([](Parts& p) { p.auth = "Authorization: Bearer " + kToken.substr(0, 47) + "0"; }),
       k401},
      {"short token",
       with([](Parts& p) { p.auth = "Authorization: Bearer " + kToken.substr(0, 47); }), k401},
      {"two blanks after Bearer",
       with([](Parts& p) { p.auth = "Authorization: Bearer  " + kToken; }), k401},
      {"blanks around the value",
       with([](Parts& p) { p.auth = "  AUTHORIZATION :\t Bearer " + kToken + "  "; }), pass},
      // Body.
      {"empty body", with([](Parts& p) { p.body = ""; }), k400},
      {"blanks around the JSON", with([](Parts& p) { p.body = "  {\"action\":\"estado\"}\n"; }),
       pass},
      {"text after the JSON", with([](Parts& p) { p.body = "{\"action\":\"estado\"} x"; }), k400},
      {"two JSON texts", with([](Parts& p) { p.body = "{} {}"; }), k400},
      {"non-breaking space after",
       with([](Parts& p) { p.body = "{\"action\":\"estado\"}\xC2\xA0"; }), k400},
      {"zero byte after the JSON",
       with([](Parts& p) { p.body = std::string("{\"action\":\"estado\"}\0 junk", 25); }), k400},
      {"zero byte after blanks",
       with([](Parts& p) { p.body = std::string("{\"action\":\"estado\"} \0", 21); }), k400},
      {"byte-order mark", with([](Parts& p) { p.body = "\xEF\xBB\xBF{\"action\":\"estado\"}"; }),
       k400},
      {"invalid UTF-8 in a text", with([](Parts& p) { p.body = "{\"a\":\"\xff\"}"; }), k400},
      {"lone surrogate escape", with([](Parts& p) { p.body = R"({"a":"\ud800"})"; }), k400},
      {"minus length", with([](Parts& p) { p.length = "-1"; }), k400},
      {"21-digit length", with([](Parts& p) { p.length = "100000000000000000000"; }), k400},
      {"plus length", with([](Parts& p) { p.length = "+19"; }), pass},
      {"short body on close", with([](Parts& p) { p.length = "40"; }), k400_malformed},
      {"two lengths", with([](Parts& p) { p.extra = "Content-Length: 19\r\n"; }), k400_malformed},
      {"NUL in the request line", with([](Parts& p) { p.line = std::string("POST / \0", 8); }),
       k400_malformed},
      {"NUL in a header name", with([](Parts& p) { p.extra = std::string("X\0: 1\r\n", 7); }),
       k400_malformed},
      {"body cut by length", with([](Parts& p) {
         // With a length of 3, the body is "[1]"; the trailing "]" lies past the body and is not
         // judged.
         p.body = "[1]]";
         p.length = "3";
       }),
       "PASS [1]"},
  };
  // The case name is printed with any mismatch.
  for (const auto& c : cases) EXPECT_EQ(answer_for(c.parts.bytes()), c.expected) << c.name;
}

// Of a long value the head keeps only the start, which never counts as the
// value: a token whose "Bearer " line fills exactly what is kept passes alone,
// and not with anything after it.
TEST(RequestChecksTest, AValueCutToItsStartMatchesNothing) {
  // With "Bearer " (7 bytes) in front, the value exactly fills MAX_KEPT_TEXT. Anything longer is
  // cut to its start and then reads as missing.
  const std::string token(MAX_KEPT_TEXT - std::string_view("Bearer ").size(), 'k');
  const std::string pass = R"(PASS {"action":"estado"})";
  auto with_auth = [](std::string value) {
    Parts parts;
    parts.auth = "Authorization: " + value;
    return parts.bytes();
  };
  EXPECT_EQ(answer_for(with_auth("Bearer " + token), token), pass);
  // 44 more bytes push the value past what is kept, so even a matching start is refused.
  EXPECT_EQ(answer_for(with_auth("Bearer " + token + std::string(44, 'x')), token), k401);
  // Trailing text after the token makes the value differ, and the check refuses it.
  EXPECT_EQ(answer_for(with_auth("Bearer " + token + " x"), token), k401);
}

TEST(RequestChecksTest, NestingLimit) {
  // depth brackets open followed by depth brackets close, e.g. 2 gives "[[]]".
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Exactly MAX_BODY_DEPTH levels pass; one more is refused.
  EXPECT_TRUE(parse_json_body(nested(MAX_BODY_DEPTH)));
  EXPECT_FALSE(parse_json_body(nested(MAX_BODY_DEPTH + 1)));
  // 65536 unclosed brackets are refused by the depth count before the parser builds anything.
  EXPECT_FALSE(parse_json_body(std::string(65536, '[')));
  // Brackets inside texts do not count, escaped quotes do not end a text.
  std::string deep_text = "[\"" + std::string(500, '[') + "\\\"" + std::string(500, '{') + "\"]";
  EXPECT_TRUE(parse_json_body(deep_text));
  // Objects count like arrays.
  EXPECT_TRUE(parse_json_body("{\"a\":" + nested(MAX_BODY_DEPTH - 1) + "}"));
  EXPECT_FALSE(parse_json_body("{\"a\":" + nested(MAX_BODY_DEPTH) + "}"));
}

TEST(RequestChecksTest, ConstantTimeEq) {
  EXPECT_TRUE(constant_time_eq("", ""));
  EXPECT_TRUE(constant_time_eq("abc", "abc"));
  EXPECT_FALSE(constant_time_eq("abc", "abd"));
  EXPECT_FALSE(constant_time_eq("abc", "ab"));
  // Zero bytes are compared like any other byte: the strings differ only in their last byte.
  EXPECT_FALSE(constant_time_eq(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

TEST(ResponseTest, HeadBytesAndSortedCompactJson) {
  // Keys come out sorted at every level, and nullptr becomes null.
  nlohmann::json value = {{"zeta", 1}, {"alpha", {{"b", "ñ"}, {"a", nullptr}}}};
  std::string json = R"({"alpha":{"a":null,"b":"ñ"},"zeta":1})";
  EXPECT_EQ(response_bytes({200, value}), http_answer("HTTP/1.1 200 OK", json));
  // A status without its own reason phrase, such as 500, is written as "Error".
  EXPECT_EQ(response_bytes({500, nullptr}), http_answer("HTTP/1.1 500 Error", "null"));
  // Text from outside that is not UTF-8 is replaced, never thrown.
  EXPECT_EQ(response_bytes(error_answer(400, "a\xff")),
            http_answer("HTTP/1.1 400 Bad Request", "{\"error\":\"a\xEF\xBF\xBD\"}"));
}

}  // namespace
}  // namespace tw
