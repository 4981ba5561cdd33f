#include "provider/error_lines.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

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
  collector.feed(std::string(ErrorLineCollector::kMaxLineBytes + 1, 'x'));
  collector.feed("\ndespués\n");
  collector.finish();
  EXPECT_EQ(collector.text(), "corta\n");
}

}  // namespace
}  // namespace tw
