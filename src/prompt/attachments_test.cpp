/*
 * Tests build_attachments and its helpers by writing small trees with TestTree and sending one
 * message, or a short thread, addressed to the alias "revisor". The helper tests pin exact outputs
 * of numbered_lines, cut_at_line and per_file_budget. The build tests check which cited files are
 * attached, and in what order. They also check when a file is shown whole, cut to windows around
 * cited lines, or cut to its start. Finally they check how the per-file and total budgets end in
 * an omission note.
 */
#include "prompt/attachments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "prompt/test_tree.h"
#include "support/turkish_locale.h"

namespace tw {
namespace {

using test::TestTree;

// A thread message as build_attachments reads it; "kind" defaults to an ordinary message, and
// other kinds such as "system" change which text is searched.
json message(std::string seq, std::string from, std::string text, std::string kind = "message") {
  return json{{"seq", seq}, {"from", from}, {"kind", kind}, {"text", text}};
}

// "{n:>5}| línea {n}", as a numbered attachment shows line n of numbered_file.
std::string shown_line(int n) {
  std::string number = std::to_string(n);
  return std::string(number.size() < 5 ? 5 - number.size() : 0, ' ') + number + "| línea " + number;
}

// `count` lines "línea {n}", with a final line feed.
std::string numbered_file(int count) {
  std::string out;
  // Line n is "línea n", so each shown line can be predicted from its number alone.
  for (int i = 1; i <= count; ++i) out += "línea " + std::to_string(i) + "\n";
  return out;
}

std::vector<std::string> attach(const std::string& text, const std::vector<std::string>& folders,
                                AttachmentBudget budget = kDefaultAttachmentBudget) {
  // One message from "coord" and no explicit assignment start, so the attachments come from this
  // text alone.
  std::vector<json> messages = {message("1", "coord", text)};
  return build_attachments("revisor", messages, folders, budget.per_file_cap, budget.total);
}

TEST(NumberedLines, RightAlignsNumbersInFiveColumns) {
  std::vector<std::string_view> lines = {"a", "", "c"};
  // Empty lines keep their "| " prefix; an empty range [2, 2) yields an empty string.
  EXPECT_EQ(numbered_lines(lines, 0, 3), "    1| a\n    2| \n    3| c");
  EXPECT_EQ(numbered_lines(lines, 1, 2), "    2| ");
  EXPECT_EQ(numbered_lines(lines, 2, 2), "");
  std::vector<std::string_view> many(123456, "x");
  // Six-digit numbers overflow the five-column field and widen it instead of being truncated.
  EXPECT_EQ(numbered_lines(many, 99998, 100000), "99999| x\n100000| x");
  EXPECT_EQ(numbered_lines(many, 123455, 123456), "123456| x");
}

TEST(CutAtLine, EndsAtAWholeLineOrACharacterBoundary) {
  // Each case gives the text, the byte limit, and the expected cut.
  const struct {
    std::string text;
    std::size_t limit;
    std::string cut;
  } cases[] = {
      {"abc\ndef", 7, "abc\ndef"},  // fits
      {"abc\ndef", 6, "abc"},       // the last line feed before the limit
      {"abc\ndef", 4, "abc"},       // the line feed just before the limit
      {"abc\ndef", 3, "abc"},       // no line feed before the limit: cut there
      {"\nabcdef", 5, ""},          // the line feed is the first byte
      {"añb", 2, "a"},              // lowered to a character boundary
      {"ñ", 1, ""},
      {"ab\nñ", 4, "ab"},
      {"", 0, ""},
  };
  // Streams the input text on failure, so the failing case can be identified.
  for (const auto& c : cases) EXPECT_EQ(cut_at_line(c.text, c.limit), c.cut) << c.text;
}

TEST(PerFileBudget, SplitsTheTotal) {
  // Zero or one file keeps the cap. Two files: (26000 - 2*300) / 2 = 12700, which is below 18000.
  // Three files: 25100 / 3 rounds down to 8366.
  EXPECT_EQ(per_file_budget(18000, 26000, 0), 18000u);
  EXPECT_EQ(per_file_budget(18000, 26000, 1), 18000u);
  EXPECT_EQ(per_file_budget(18000, 26000, 2), 12700u);
  EXPECT_EQ(per_file_budget(18000, 26000, 3), 8366u);
  // (300000 - 900) / 3 = 99700 exceeds the cap, so 90000 stands. With four files, 298800 / 4 =
  // 74700.
  EXPECT_EQ(per_file_budget(90000, 300000, 3), 90000u);
  EXPECT_EQ(per_file_budget(90000, 300000, 4), 74700u);
  // A total of 1000 is smaller than the 1200 bytes kept back for four headers, so the share is
  // zero.
  EXPECT_EQ(per_file_budget(90000, 1000, 4), 0u);
}

TEST(BuildAttachments, SmallFilesWholeInOrderOfCitation) {
  TestTree tree;
  tree.write("p/src/a.ts", "uno\r\ndos\n");
  tree.write("p/src/empty.ts", "");
  tree.write("p/src/bad.ts", "ok\xff\n");
  tree.write("p/src/.env.ts", "CLAVE=1\n");
  // Checks six exclusions at once. "src\a.ts:3" and "src/a.ts" name the same file once the
  // backslash is normalised, so they give one block at the first citation. The CR before the line
  // feed does not appear in the shown line. bad.ts is not valid UTF-8, .env.ts matches the
  // secret-name pattern, and missing.ts does not exist, so none of the three appear. The empty
  // file still gets a block with an empty body.
  auto blocks = attach(
      "@revisor mira src/empty.ts, src\\a.ts:3, src/a.ts, src/bad.ts, src/.env.ts y "
      "src/missing.ts",
      {tree.path("p")});
  EXPECT_EQ(blocks, (std::vector<std::string>{
                        "<<<ARCHIVO src/empty.ts\n\nARCHIVO>>>",
                        "<<<ARCHIVO src/a.ts\n    1| uno\n    2| dos\nARCHIVO>>>",
                    }));
}

TEST(BuildAttachments, SecretNamesInCapitalsStayOutUnderATurkishLocale) {
  test::TurkishLocale turkish;
  ASSERT_TRUE(turkish.active());
  TestTree tree;
  tree.write("p/src/CREDENTIALS/prod.json", "{}");
  tree.write("p/src/ID_RSA.json", "{}");
  tree.write("p/src/API_CREDENTIAL.json", "{}");
  tree.write("p/src/INDEX.json", "{}");
  auto blocks = attach(
      "@revisor mira src/CREDENTIALS/prod.json, src/ID_RSA.json, src/API_CREDENTIAL.json y "
      "src/INDEX.json",
      {tree.path("p")});
  EXPECT_EQ(blocks, (std::vector<std::string>{"<<<ARCHIVO src/INDEX.json\n    1| {}\nARCHIVO>>>"}));
}

TEST(BuildAttachments, SourceTextIsTheAssignmentElseTheNewestMention) {
  TestTree tree;
  tree.write("p/a/1.ts", "1");
  tree.write("p/a/2.ts", "2");
  tree.write("p/a/3.ts", "3");
  tree.write("p/a/4.ts", "4");
  const std::vector<std::string> folders = {tree.path("p")};
  auto labels = [](const std::vector<std::string>& blocks) {
    std::vector<std::string> out;
    // Keeps only the first line of each block, "<<<ARCHIVO {label}", so the cases compare which
    // files were attached.
    for (const auto& b : blocks) out.push_back(b.substr(0, b.find('\n')));
    return out;
  };

  // The assignment cuts away what is addressed to others.
  std::vector<json> messages = {message("1", "coord", "@docs a/1.ts\n@revisor a/2.ts")};
  // Only the "@revisor" line of the message counts, so a/1.ts, which is addressed to "@docs", is
  // not attached.
  EXPECT_EQ(labels(build_attachments("revisor", messages, folders, 90000, 300000)),
            std::vector<std::string>{"<<<ARCHIVO a/2.ts"});

  // No assignment after the own last message: the newest foreign message that
  // names the agent anywhere, even before its own message.
  messages = {message("1", "coord", "@revisorx a/1.ts"), message("2", "coord", "@revisor a/3.ts"),
              message("3", "revisor", "hecho"), message("4", "ana", "otra a/4.ts")};
  // "@revisorx" does not name the agent, and ana's later message does not mention it, so message 2
  // is the source text even though it comes before the agent's own reply.
  EXPECT_EQ(labels(build_attachments("revisor", messages, folders, 90000, 300000)),
            std::vector<std::string>{"<<<ARCHIVO a/3.ts"});

  // No mention at all: the newest message of someone else (system ones never).
  messages = {message("1", "ana", "mira a/4.ts"), message("2", "sis", "a/1.ts", "system"),
              message("3", "revisor", "a/2.ts")};
  // The system message and the agent's own message are both skipped, leaving ana's message as the
  // newest candidate.
  EXPECT_EQ(labels(build_attachments("revisor", messages, folders, 90000, 300000)),
            std::vector<std::string>{"<<<ARCHIVO a/4.ts"});

  // An empty thread has no source text and so yields no blocks.
  EXPECT_TRUE(build_attachments("revisor", {}, folders, 90000, 300000).empty());
}

TEST(BuildAttachments, WholeUpToThePerFileBudgetThenWindows) {
  TestTree tree;
  std::string content = numbered_file(500);
  tree.write("p/src/a.ts", content);
  const std::vector<std::string> folders = {tree.path("p")};
  // The per-file check compares the raw file size with the cap. A cap equal to the size keeps the
  // file whole, and one byte less switches to windows.
  const AttachmentBudget exact{content.size(), 300000};
  const AttachmentBudget one_less{content.size() - 1, 300000};

  auto whole = attach("@revisor src/a.ts:50", folders, exact);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0].rfind("<<<ARCHIVO src/a.ts\n    1| línea 1\n", 0), 0u);
  EXPECT_NE(whole[0].find("\n  500| línea 500\nARCHIVO>>>"), std::string::npos);

  auto cut = attach("@revisor src/a.ts:50", folders, one_less);
  std::string expected = "<<<ARCHIVO src/a.ts\n(archivo de 500 líneas; solo los tramos citados)\n";
  for (int n = 40; n <= 90; ++n) expected += shown_line(n) + (n < 90 ? "\n" : "");
  expected += "\nARCHIVO>>>";
  EXPECT_EQ(cut, std::vector<std::string>{expected});
}

// The numbers of the lines shown in a block, and how many stretches it has.
struct Shown {
  std::string header;
  std::vector<int> lines;
  int stretches = 0;
};

// Parses a block built by build_attachments. Its second line is the header, and each "  ⋯"
// separator line starts another stretch. Each line longer than six bytes that contains "| "
// contributes the number before its "|".
Shown shown(const std::string& block) {
  Shown out;
  // Skips the "<<<ARCHIVO" line; the header is taken to be the line right after it.
  std::size_t start = block.find('\n') + 1;
  std::size_t end = block.find('\n', start);
  out.header = block.substr(start, end - start);
  out.stretches = 1;
  for (std::size_t pos = end + 1; pos < block.size();) {
    std::size_t next = block.find('\n', pos);
    if (next == std::string::npos) next = block.size();
    std::string line = block.substr(pos, next - pos);
    if (line == "  ⋯") ++out.stretches;
    // The size test keeps the separator line and short lines from being parsed as numbered lines.
    if (line.size() > 6 && line.find("| ") != std::string::npos)
      out.lines.push_back(std::stoi(line.substr(0, line.find('|'))));
    pos = next + 1;
  }
  return out;
}

std::vector<int> range(int first, int last) {
  std::vector<int> out;
  for (int n = first; n <= last; ++n) out.push_back(n);
  return out;
}

TEST(BuildAttachments, LineWindowsAndTheirMerging) {
  TestTree tree;
  std::string content = numbered_file(500);
  content.replace(content.find("línea 300\n"), std::string("línea 300").size(),
                  "línea 300 caso H07 y ABC-12");
  tree.write("p/src/a.ts", content);
  tree.write("p/src/b.ts", content);
  const std::vector<std::string> folders = {tree.path("p")};

  const struct {
    std::string text;
    std::vector<int> lines;
    int stretches;
  } cases[] = {
      {"@revisor src/a.ts:5", range(1, 45), 1},
      {"@revisor src/a.ts:10 y src/a.ts:60", range(1, 100), 1},
      {"@revisor src/a.ts:60-70 y src/a.ts:61", range(50, 110), 1},
      {"@revisor src/a.ts:480", range(470, 500), 1},
      {"@revisor src/b.ts:40 y src/a.ts:200", range(190, 240),
       1},                                                    // ranges of another file ignored
      {"@revisor caso H07 en src/a.ts", range(290, 369), 1},  // one window per line
      {"@revisor src/a.ts:11 y src/a.ts:100",
       [] {
         auto v = range(1, 51);
         auto w = range(90, 140);
         v.insert(v.end(), w.begin(), w.end());
         return v;
       }(),
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A budget below the file size forces the windows form.
    auto blocks = attach(c.text, folders, {content.size() - 1, 300000});
    ASSERT_FALSE(blocks.empty());
    // The last block belongs to a.ts in every case, since a.ts is the last file cited first.
    Shown s = shown(blocks.back());
    EXPECT_EQ(s.header, "(archivo de 500 líneas; solo los tramos citados)");
    EXPECT_EQ(s.lines, c.lines);
    EXPECT_EQ(s.stretches, c.stretches);
  }
}

TEST(BuildAttachments, AFileOfManyShortLinesIsCutAsIfNumberedWhole) {
  // Only the start of a long file fits; numbering stops early, and the cut must
  // be what cutting the whole numbered file gives.
  TestTree tree;
  const std::size_t count = 200'000;
  // "a", "b", then 199998 empty lines, for 200000 lines in all. The numbered text is far larger
  // than the 1000-byte cap.
  tree.write("p/src/a.ts", "a\nb\n" + std::string(count - 2, '\n'));
  auto blocks = attach("@revisor src/a.ts", {tree.path("p")}, {1000, 300000});
  ASSERT_EQ(blocks.size(), 1u);
  std::vector<std::string_view> lines(count, "");
  lines[0] = "a";
  lines[1] = "b";
  // Checks that numbering only a prefix gives the same bytes as cutting the fully numbered file at
  // 1000.
  EXPECT_EQ(blocks[0], "<<<ARCHIVO src/a.ts\n(archivo de 200000 líneas; se adjunta su inicio)\n" +
                           cut_at_line(numbered_lines(lines, 0, lines.size()), 1000) +
                           "\nARCHIVO>>>");
}

TEST(BuildAttachments, NoWindowGivesTheStartOfTheFile) {
  TestTree tree;
  std::string content = numbered_file(500);
  tree.write("p/src/a.ts", content);
  const std::vector<std::string> folders = {tree.path("p")};
  // Neither a cited line inside the file nor a case identifier in its lines.
  for (const char* text : {"@revisor src/a.ts", "@revisor src/a.ts:600 caso H99"}) {
    SCOPED_TRACE(text);
    auto blocks = attach(text, folders, {1000, 300000});
    ASSERT_EQ(blocks.size(), 1u);
    const std::string& block = blocks[0];
    EXPECT_EQ(
        block.rfind("<<<ARCHIVO src/a.ts\n(archivo de 500 líneas; se adjunta su inicio)\n    1| "
                    "línea 1\n",
                    0),
        0u);
    std::string body = block.substr(block.find(")\n") + 2);
    body = body.substr(0, body.size() - std::string("\nARCHIVO>>>").size());
    EXPECT_LE(body.size(), 1000u);
    // A cut at a line end loses less than one numbered line, and these lines are about 16 bytes,
    // so the body stays above 980.
    EXPECT_GT(body.size(), 1000u - 20);
    // Ends at a whole line.
    Shown s = shown(block);
    ASSERT_FALSE(s.lines.empty());
    // The shown lines must run 1..N without gaps, and the body must end exactly on line N.
    EXPECT_EQ(s.lines, range(1, s.lines.back()));
    EXPECT_TRUE(body.ends_with("\n" + shown_line(s.lines.back()))) << body.substr(body.size() - 30);
  }
}

TEST(BuildAttachments, TotalBudget) {
  TestTree tree;
  // Three files of 120000 bytes: each cut to 90000, all three fit in 300000.
  std::string big;
  // 10000 lines of 12 bytes make 120000 bytes, above the 90000 per-file share, so each file is cut
  // to its start.
  for (int i = 0; i < 10000; ++i) big += std::string(11, 'x') + "\n";
  for (const char* name : {"a", "b", "c"}) tree.write(std::string("p/t/") + name + ".ts", big);
  auto blocks = attach("@revisor t/a.ts t/b.ts t/c.ts", {tree.path("p")});
  ASSERT_EQ(blocks.size(), 3u);
  std::size_t total = 0;
  for (const auto& b : blocks) {
    // The body is measured without the fixed frame, and the labels are all the same length; the
    // start-of-file header line is counted in the body.
    std::size_t body = b.size() - std::string("<<<ARCHIVO t/a.ts\n\nARCHIVO>>>").size();
    std::size_t header = std::string("(archivo de 10000 líneas; se adjunta su inicio)\n").size();
    EXPECT_LE(body, 90000u + header);
    EXPECT_GT(body, 90000u + header - 20);
    EXPECT_EQ(b.find("(omitido"), std::string::npos);
    total += body;
  }
  EXPECT_LE(total, 300000u);

  // Four files (74700 each): three whole bodies of exactly 100000 bytes fill the
  // total; the fourth, however small, is omitted.
  std::string lines;
  // 9091 lines make 36364 raw bytes, within 74700, so each file is shown whole. Each numbered line
  // is "    N| abc" plus a line feed, 11 bytes, giving 100000 bytes per body.
  for (int i = 0; i < 9091; ++i) lines += "abc\n";  // numbered: 9091 * 11 - 1 bytes
  ASSERT_LE(lines.size(), 74700u);
  for (const char* name : {"a", "b", "c"}) tree.write(std::string("q/t/") + name + ".ts", lines);
  tree.write("q/t/d.ts", "x");
  blocks = attach("@revisor t/a.ts t/b.ts t/c.ts t/d.ts", {tree.path("q")});
  ASSERT_EQ(blocks.size(), 4u);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(blocks[i].size(), std::string("<<<ARCHIVO t/a.ts\n\nARCHIVO>>>").size() + 100000);
  // Three bodies of 100000 exhaust the 300000 total, so even the one-byte fourth file gets only
  // the omission note.
  EXPECT_EQ(blocks[3], "<<<ARCHIVO t/d.ts\n(omitido: se superó el tope de adjuntos)\nARCHIVO>>>");

  // A later, smaller file may still fit after one was omitted. Short lines make
  // whole numbered bodies far larger than the files (per-file 9700 here).
  std::string short_lines;
  // 2400 raw lines make 4800 bytes, below the share of (30000 - 900) / 3 = 9700, so each file is
  // numbered whole to 2400 * 9 - 1 = 21599 bytes.
  for (int i = 0; i < 2400; ++i) short_lines += "a\n";  // numbered: 2400 * 9 - 1 bytes
  tree.write("r/t/a.ts", short_lines);
  tree.write("r/t/b.ts", short_lines);
  tree.write("r/t/c.ts", "c");
  blocks = attach("@revisor t/a.ts t/b.ts t/c.ts", {tree.path("r")}, {100000, 30000});
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].size(), std::string("<<<ARCHIVO t/a.ts\n\nARCHIVO>>>").size() + 21599);
  // A second 21599-byte body would exceed the 30000 total, so b.ts is omitted. c.ts is then small
  // enough to fit.
  EXPECT_EQ(blocks[1], "<<<ARCHIVO t/b.ts\n(omitido: se superó el tope de adjuntos)\nARCHIVO>>>");
  EXPECT_EQ(blocks[2], "<<<ARCHIVO t/c.ts\n    1| c\nARCHIVO>>>");
}

}  // namespace
}  // namespace tw
