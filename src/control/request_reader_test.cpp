/*
 * Drives RequestReader through framing cases, each fed whole, in two pieces cut at every byte, and
 * one byte at a time, and expects the same outcome every way. Further tests check that held()
 * follows the limits, what a parsed head keeps of long texts, the header table, and how
 * Content-Length values read. describe turns a reader's status into a string that EXPECT_EQ can
 * compare and print, so a case's expectation is a single string.
 */
#include "control/request_reader.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/utf8.h"

namespace tw {
namespace {

using namespace std::string_view_literals;

// What the reader made of the bytes: "complete|<body>", "too_large",
// "malformed", "reading" or "abandoned".
std::string describe(RequestReader& reader) {
  // Each Status has a case, so the return after the switch is reached only by a value outside the
  // enumerators.
  switch (reader.status()) {
    case RequestReader::Status::complete:
      return "complete|" + std::string(reader.body());
    case RequestReader::Status::too_large:
      return "too_large";
    case RequestReader::Status::malformed:
      return "malformed";
    case RequestReader::Status::reading:
      return "reading";
    case RequestReader::Status::abandoned:
      return "abandoned";
  }
  return "?";
}

// A fresh reader per call, with each feed's status ignored and only the final one read; a cut at
// either end makes one piece empty, which feed must take as no bytes.
std::string read_pieces(const std::vector<std::string_view>& pieces, bool close) {
  RequestReader reader;
  for (auto piece : pieces) reader.feed(piece);
  if (close) reader.peer_closed();
  return describe(reader);
}

// The blank line is the final CR LF, so `extra` must end with its own CR LF; head_with("") ends in
// "4321\r\n\r\n". A Host is always present, so another Host line in `extra` makes two.
std::string head_with(std::string_view extra) {
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1:4321\r\n" + std::string(extra) + "\r\n";
}

struct FramingCase {
  std::string name;
  std::string bytes;
  bool close;  // the peer closes its sending side after the bytes
  std::string expected;
};

// Worked example, "plus sign": "+12" reads as 12, and the body {"a":"bcd"} is 11 bytes, so one 'x'
// is kept and the second dropped. Values that read as 0, such as "-1" or 21 digits, make the head
// complete with an empty body. "too large before two lengths" shows that the size is tested before
// malformed. Lone LF never makes CR LF CR LF, so closing leaves that head abandoned. The sv
// literals keep their NUL bytes inside the string.
std::vector<FramingCase> framing_cases() {
  return {
      {"no body", head_with(""), false, "complete|"},
      {"exact body", head_with("Content-Length: 2\r\n") + "{}", false, "complete|{}"},
      {"plus sign", head_with("Content-Length: +12\r\n") + "{\"a\":\"bcd\"}xx", false,
       "complete|{\"a\":\"bcd\"}x"},
      {"minus sign", head_with("Content-Length: -1\r\n") + "{}", false, "complete|"},
      {"trailing letter", head_with("Content-Length: 12a\r\n") + "{}", false, "complete|"},
      {"lone plus", head_with("Content-Length: +\r\n") + "{}", false, "complete|"},
      {"21 digits", head_with("Content-Length: 100000000000000000002\r\n") + "{}", false,
       "complete|"},
      {"blanks around the value", head_with("Content-Length: \t 2 \r\n") + "{}", false,
       "complete|{}"},
      {"blank inside the value", head_with("Content-Length: 1 2\r\n") + "{}", false, "complete|"},
      {"longer body cut", head_with("Content-Length: 2\r\n") + "{}garbage", false, "complete|{}"},
      {"shorter body on close", head_with("Content-Length: 10\r\n") + "{}", true, "malformed"},
      {"no body on close", head_with("Content-Length: 2\r\n"), true, "malformed"},
      {"whole body, then close", head_with("Content-Length: 2\r\n") + "{}", true, "complete|{}"},
      {"shorter body still open", head_with("Content-Length: 10\r\n") + "{}", false, "reading"},
      {"largest body announced", head_with("Content-Length: 65536\r\n"), false, "reading"},
      {"body too large", head_with("Content-Length: 65537\r\n"), false, "too_large"},
      {"too large wins over a missing host", "GET /x\r\nContent-Length: 65537\r\n\r\n", false,
       "too_large"},
      {"lone LF lines never end the head", "POST / HTTP/1.1\nHost: 127.0.0.1:4321\n\n{}", true,
       "abandoned"},
      {"closed inside the head", "POST / HTTP/1.1\r\nHost: 12", true, "abandoned"},
      {"closed before any byte", "", true, "abandoned"},
      // Heads that servers would read in different ways: refused once the
      // head has ended, without waiting for a body.
      {"two lengths", head_with("Content-Length: 1\r\ncontent-length: 2\r\n"), false, "malformed"},
      {"two equal lengths", head_with("Content-Length: 2\r\nContent-Length: 2\r\n") + "{}", false,
       "malformed"},
      {"too large before two lengths", head_with("Content-Length: 1\r\nContent-Length: 65537\r\n"),
       false, "too_large"},
      {"two hosts", head_with(" HOST : 127.0.0.1:4321\r\n"), false, "malformed"},
      {"NUL in the request line", std::string("POST / HTTP/1.1\0\r\n\r\n"sv), false, "malformed"},
      {"NUL in a header name", head_with("X-A\0b: 1\r\n"sv), false, "malformed"},
      {"NUL in a header value", head_with("X-A: \0\r\n"sv), false, "complete|"},
      {"NUL in a line without colon", head_with("X\0\r\n"sv), false, "complete|"},
      {"two of another header", head_with("Accept: a\r\nAccept: b\r\n"), false, "complete|"},
      {"name trimmed and lower-cased", head_with("  CONTENT-length\t: 2\r\n") + "{}", false,
       "complete|{}"},
      {"line without colon skipped", head_with("Content-Length 2\r\n") + "{}", false, "complete|"},
      {"invalid UTF-8 in the head", head_with("X-Bad: \xff\xfe\r\nContent-Length: 2\r\n") + "{}",
       false, "complete|{}"},
  };
}

// A cut inside "\r\n\r\n" checks that the partial match carries from one read to the next.
TEST(RequestReaderTest, FramingWholeAndSplitAtEveryByte) {
  for (const auto& c : framing_cases()) {
    EXPECT_EQ(read_pieces({c.bytes}, c.close), c.expected) << c.name << " (whole)";
    std::string_view bytes = c.bytes;
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut)
      EXPECT_EQ(read_pieces({bytes.substr(0, cut), bytes.substr(cut)}, c.close), c.expected)
          << c.name << " (cut at " << cut << ")";
    // One byte per feed: every terminator match and every kept byte crosses a read boundary.
    RequestReader reader;
    for (char byte : c.bytes) reader.feed(std::string_view(&byte, 1));
    if (c.close) reader.peer_closed();
    EXPECT_EQ(describe(reader), c.expected) << c.name << " (byte by byte)";
  }
}

// A body of exactly MAX_REQUEST_BYTES is accepted: finish_head refuses only a length above the
// limit.
TEST(RequestReaderTest, LargestAnnouncedBodyIsRead) {
  std::string body(65536, ' ');
  body.front() = '1';
  EXPECT_EQ(read_pieces({head_with("Content-Length: 65536\r\n"), body}, false), "complete|" + body);
}

// A head with no blank line of exactly MAX_REQUEST_BYTES bytes, fed as 65536 / 8192 = 8 full
// reads, stays reading because the test is kept_ > limit; the next byte crosses it.
TEST(RequestReaderTest, HeadWithoutEndIsRefusedOnceOverTheLimit) {
  std::string start = "POST / HTTP/1.1\r\nX: ";
  std::string head(MAX_REQUEST_BYTES, 'a');
  head.replace(0, start.size(), start);
  RequestReader reader;
  for (std::size_t at = 0; at < head.size(); at += CONTROL_READ_CHUNK)
    EXPECT_EQ(reader.feed(std::string_view(head).substr(at, CONTROL_READ_CHUNK)),
              RequestReader::Status::reading);
  EXPECT_EQ(reader.feed("b"), RequestReader::Status::too_large);
  // The memory follows the bytes a chunk at a time, rather than doubling,
  // and nothing more is taken in once the request is decided.
  EXPECT_EQ(reader.held(), MAX_REQUEST_BYTES + CONTROL_READ_CHUNK);
  // Once the status is too_large, feed returns it without keeping anything, so no tenth block is
  // added.
  reader.feed(std::string(CONTROL_READ_CHUNK, 'c'));
  EXPECT_EQ(reader.held(), MAX_REQUEST_BYTES + CONTROL_READ_CHUNK);
}

// Once a head is whole its bytes go; the request line and the values the
// checks read stay until the request is let go, whatever a peer makes them:
// only their start is kept, and it counts in what the reader holds.
TEST(RequestReaderTest, AWholeHeadKeepsLittleOfItsLongTextsAndCountsIt) {
  // 64000 bytes keeps each head below MAX_REQUEST_BYTES, so the head ends and is parsed rather
  // than refused.
  const std::string filler(64'000, 'a');
  const std::string length = "Content-Length: 2\r\n";
  struct Case {
    std::string name;
    std::string head;
    std::string kept_start;  // how the longest kept text begins
  };
  // Each case puts one long text in a different place. For Host, the 30000 blanks are trimmed, so
  // the kept value starts at the first 'a'. For Content-Length, 64000 zeros then "2" still read as
  // 2, while the kept text is cut.
  const Case cases[] = {
      {"request line", "POST /" + filler + " HTTP/1.1\r\n" + length, "POST /aaa"},
      {"Authorization", "POST / HTTP/1.1\r\nAuthorization: Bearer " + filler + "\r\n" + length,
       "Bearer aaa"},
      {"Host after blanks",
       "POST / HTTP/1.1\r\nHost: " + std::string(30'000, ' ') + filler.substr(30'000) + "\r\n" +
           length,
       "aaa"},
      {"Origin", "POST / HTTP/1.1\r\nOrigin: " + filler + "\r\n" + length, "aaa"},
      // The length is read from the whole value.
      {"Content-Length", "POST / HTTP/1.1\r\nContent-Length: " + std::string(64'000, '0') + "2\r\n",
       "000"},
      // Each invalid byte becomes a U+FFFD of three bytes, a character that
      // is not cut in two.
      {"invalid bytes in the request line",
       "POST /" + std::string(20'000, '\xff') + "\r\n" + length, "POST /\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    RequestReader reader;
    // The extra CR LF ends the head; Content-Length 2 then keeps the reader waiting for the body.
    EXPECT_EQ(reader.feed(c.head + "\r\n"), RequestReader::Status::reading) << c.name;
    const RequestHead& head = reader.head();
    // Sums the request line and every kept value, and picks the longest of them for the checks
    // below.
    std::size_t kept = head.request_line.size();
    std::string longest = head.request_line;
    for (const auto& [name, value] : head.headers) {
      kept += value.text.size();
      if (value.text.size() > longest.size()) longest = value.text;
    }
    EXPECT_TRUE(longest.starts_with(c.kept_start)) << c.name;
    // Cutting back to a character start drops at most three bytes. With the U+FFFD case, byte 256
    // falls inside a character, so 255 bytes are kept: "POST /" plus 83 whole characters.
    EXPECT_GT(longest.size(), MAX_KEPT_TEXT - 4) << c.name;
    EXPECT_LE(longest.size(), MAX_KEPT_TEXT) << c.name;
    EXPECT_TRUE(is_valid_utf8(longest)) << c.name;
    // The head was about 64000 bytes, but take_kept lets its blocks go, so what remains is the
    // parsed head's small texts and map nodes.
    EXPECT_GE(reader.held(), kept) << c.name;
    EXPECT_LE(reader.held(), 2048u) << c.name;
    EXPECT_EQ(reader.feed("{}"), RequestReader::Status::complete) << c.name;
    EXPECT_EQ(reader.body(), "{}") << c.name;
    // Once complete, body_'s capacity is counted as well, at least its two bytes.
    EXPECT_GE(reader.held(), kept + 2) << c.name;
  }
}

// The first piece is 20 + 65506 = 65526 bytes, under the limit; the second adds 104 and crosses
// it. Because the blank line is found in that read, the size test never runs, and with no
// Content-Length the request is complete.
TEST(RequestReaderTest, HeadEndingInTheReadThatCrossesTheLimitCounts) {
  // The limit is tested only after a search that found nothing.
  std::string head = "POST / HTTP/1.1\r\nX: " + std::string(MAX_REQUEST_BYTES - 30, 'a');
  std::string last = std::string(100, 'a') + "\r\n\r\n";
  EXPECT_EQ(read_pieces({head, last}, false), "complete|");
}

// The request line keeps its trailing blank. The later Host wins. "ORIGIN:" gives an empty value,
// and the line without a colon is skipped. The no-break spaces around the Authorization value are
// expected to be trimmed. A lone LF stays inside the Content-Length value. Names outside the four
// looked at, including the non-ASCII one, are not kept.
TEST(RequestReaderTest, HeaderTable) {
  auto head = parse_request_head(
      "POST / HTTP/1.1 \r\n"
      "Host: wrong\r\n"
      " HOST :  127.0.0.1:1 \r\n"
      "ORIGIN:\r\n"
      "Origin without colon\r\n"
      "Authorization:\xC2\xA0value\xC2\xA0\r\n"
      "Content-Length: a\nb\r\n"
      "X-Other: not looked at\r\n"
      "\xC3\x84rger: umlaut\r\n"
      "\r\n");
  EXPECT_EQ(head.request_line, "POST / HTTP/1.1 ");
  EXPECT_EQ(head.headers, (std::map<std::string, HeaderValue>{
                              {"host", {"127.0.0.1:1"}},
                              {"origin", {""}},
                              {"authorization", {"value"}},
                              {"content-length", {"a\nb"}},
                          }));
  // This is the only thing that sets malformed here: nothing in this head holds a NUL.
  EXPECT_TRUE(head.malformed);  // Host twice
  // Twice is malformed only for Host and Content-Length; a NUL byte only in
  // the request line or a name.
  auto twice = parse_request_head(
      "POST / HTTP/1.1\r\nAuthorization: a\r\nauthorization: b\r\nX: \0\r\n\r\n"sv);
  // The later Authorization wins without marking the head, and the NUL sits in a value, not in a
  // name.
  EXPECT_EQ(twice.headers, (std::map<std::string, HeaderValue>{{"authorization", {"b"}}}));
  EXPECT_FALSE(twice.malformed);
}

// Overflow worked through: before the last digit, count is 1844674407370955161. For digit 5, (max
// - 5) / 10 is 1844674407370955161, which is not exceeded, so the value is accepted. For digit 6,
// (max - 6) / 10 is 1844674407370955160, which is exceeded, so the value reads as 0.
TEST(RequestReaderTest, ContentLengthNumbers) {
  struct Case {
    std::string_view text;
    std::uint64_t value;
  };
  const Case cases[] = {
      {"0", 0},
      {"007", 7},
      {"+12", 12},
      {"++1", 0},
      {"-0", 0},
      {"", 0},
      {" 5", 0},  // blanks are trimmed with the header value, not here
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 0},
      {"0x10", 0},
      {"\xd9\xa3", 0},  // an Arabic-Indic digit
  };
  // The text is streamed on failure so the failing case can be seen.
  for (const auto& c : cases) EXPECT_EQ(parse_content_length(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace tw
