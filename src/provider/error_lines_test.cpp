/*
 * Tests how ErrorLineCollector splits lines, caps its size, stops on bad lines and sends a single
 * friendly message, and how without_terminal_controls and error_tail build the readable tail,
 * mostly as tables of inputs and expected text.
 */
#include "provider/error_lines.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

// Both patterns ignore case; the second matches "rate limit" or status/statusCode followed by = or
// : and 429. A line matching both would send "cupo", the first in list order.
std::vector<FriendlyError> rows() {
  return {{std::make_shared<const Regex>("(?i)Free usage limit reached"), "cupo"},
          {std::make_shared<const Regex>(R"((?i)rate limit|status(Code)?[=:]\s*429)"), "429"}};
}

TEST(ErrorLinesTest, SplitsLinesAcrossChunksAndDropsLineEnds) {
  ErrorLineCollector collector({}, {});
  collector.feed("uno\r");
  collector.feed("\ndo");
  collector.feed("s\n\ntres\r\r\ncuatro\r");
  collector.finish();
  // Traced: "uno\r" waits in pending until "\n" arrives and then loses its "\r"; "tres\r\r" loses
  // only one "\r"; "cuatro\r" is ended by finish, which strips no "\r".
  EXPECT_EQ(collector.text(), "uno\ndos\n\ntres\r\ncuatro\r\n");
}

TEST(ErrorLinesTest, StopsGrowingOnceOverTheLimit) {
  // 30,000 bytes in lines of 150 (the "\n" included): 134 lines are kept.
  ErrorLineCollector collector({}, {});
  std::string line(149, 'e');
  for (int i = 0; i < 200; ++i) collector.feed(line + "\n");
  collector.finish();
  EXPECT_EQ(collector.text().size(), 20100u);
}

TEST(ErrorLinesTest, ALineThatIsNotUtf8EndsTheCollection) {
  std::vector<std::string> sent;
  ErrorLineCollector collector(rows(), [&](const std::string& m) { sent.push_back(m); });
  // The "rate limit" line after the bad one is never looked at, so no message is sent.
  collector.feed("primera\n\xff\xfe\nrate limit\n");
  collector.finish();
  EXPECT_EQ(collector.text(), "primera\n");
  EXPECT_TRUE(collector.stopped());
  EXPECT_TRUE(sent.empty());
}

TEST(ErrorLinesTest, OnlyTheFirstMatchingLineSendsItsMessage) {
  std::vector<std::string> sent;
  ErrorLineCollector collector(rows(), [&](const std::string& m) { sent.push_back(m); });
  collector.feed("nada\nHTTP statusCode: 429\nFREE USAGE LIMIT REACHED\n");
  collector.feed("fin sin salto");
  // The third line would match the first pattern, but a message has already gone out; the
  // unfinished last line is taken only at finish.
  EXPECT_EQ(sent, std::vector<std::string>{"429"});
  collector.finish();
  EXPECT_EQ(sent, std::vector<std::string>{"429"});
  EXPECT_EQ(collector.text(),
            "nada\nHTTP statusCode: 429\nFREE USAGE LIMIT REACHED\nfin sin salto\n");
}

TEST(ErrorLinesTest, PatternsSeeSingleLinesOnly) {
  std::vector<std::string> sent;
  ErrorLineCollector collector(rows(), [&](const std::string& m) { sent.push_back(m); });
  collector.feed("status=\n429\nrate\nlimit\n");
  collector.finish();
  EXPECT_TRUE(sent.empty());
}

TEST(ErrorLinesTest, AnOverlongLineEndsTheCollection) {
  ErrorLineCollector collector({}, {});
  collector.feed("corta\n");
  // A piece over the limit with no "\n" stops the collection at once, so the line after it is
  // dropped.
  collector.feed(std::string(ErrorLineCollector::kMaxLineBytes + 1, 'x'));
  collector.feed("\ndespués\n");
  collector.finish();
  EXPECT_EQ(collector.text(), "corta\n");
}

struct ControlCase {
  const char* name;
  std::string text;
  std::string readable;
};

TEST(ErrorTailTest, TerminalControlsAreRemoved) {
  // Adjacent literals such as "\x1b" "7a" keep a hex escape from swallowing the next hex digit,
  // and the explicit length 15 keeps the embedded NUL. "\xc2\xa0" lies outside the C1 range and
  // stays.
  const ControlCase cases[] = {
      {"colour codes", "\x1b[91m\x1b[1mError: \x1b[0mgetaddrinfo ENOTFOUND",
       "Error: getaddrinfo ENOTFOUND"},
      {"cursor moves", "\x1b[2K\x1b[1Gpaso 1\x1b[10;20H\x1b[?25l\x1b[3A fin", "paso 1 fin"},
      {"OSC title ended by BEL", "\x1b]0;opencode\x07hola", "hola"},
      {"OSC title ended by ST", "\x1b]2;título\x1b\\hola", "hola"},
      {"OSC left open ends at the line's end", "\x1b]0;título\nsigue", "\nsigue"},
      {"two-byte and charset forms", "\x1b" "7a\x1b(Bb\x1b" "8", "ab"},
      {"lone ESC at the end", "abc\x1b", "abc"},
      {"lone ESC before other text", "a\x1b\xc3\xb1o", "año"},
      {"CSI cut short keeps what follows", "a\x1b[12\xc3\xa9", "aé"},
      {"other controls, C1 included", std::string("a\rb\bc\x7f" "d\0e\xc2\x9b" "f\xc2\xa0g", 15),
       "abcdef\xc2\xa0g"},
      {"line feeds and tabs stay", "uno\tdos\nñandú\n", "uno\tdos\nñandú\n"},
  };
  for (const ControlCase& c : cases) {
    EXPECT_EQ(without_terminal_controls(c.text), c.readable) << c.name;
  }
}

TEST(ErrorTailTest, ControlsAreRemovedBeforeTheTailIsTaken) {
  // Colour codes after every character would fill the 300-character tail if
  // they were counted.
  std::string coloured;
  std::string plain;
  for (int i = 0; i < 400; ++i) {
    char letter = static_cast<char>('a' + i % 26);
    coloured += std::string("\x1b[3") + static_cast<char>('0' + i % 8) + "m" + letter;
    plain += letter;
  }
  // The readable text ends with "\n", so the last 300 characters are that line feed and 299
  // letters; trimming drops the "\n", leaving plain from index 101.
  EXPECT_EQ(error_tail("  inicio\n" + coloured + "\x1b[0m\n"), plain.substr(101));
  EXPECT_EQ(error_tail("\x1b[1m  corto \x1b[0m\n"), "corto");
  EXPECT_EQ(error_tail(""), "");
}

}  // namespace
}  // namespace tw
