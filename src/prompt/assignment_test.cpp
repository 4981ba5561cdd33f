/*
 * Tests the mention reading of assignment.h, the record predicates of conversation_records.h and
 * the answer patterns, mostly as tables of literal inputs and expected results. Extraction cases
 * call extract_assignment with no `from`, so candidates begin after the agent's last own message.
 * Each case is named in a SCOPED_TRACE so that a failure shows which one it was.
 */
#include "prompt/assignment.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "prompt/answer_patterns.h"
#include "prompt/conversation_records.h"

namespace tw {
namespace {

// Builds a message record in which every field is a string, seq included; kind defaults to
// "message".
json message(std::string seq, std::string from, std::string text, std::string kind = "message") {
  return json{{"seq", seq}, {"from", from}, {"kind", kind}, {"text", text}};
}

struct AssignmentCase {
  const char* name;
  std::string alias;
  std::vector<json> messages;
  std::optional<Assignment> expected;
};

TEST(ExtractAssignment, Examples) {
  // Serves two cases. For revisor the segment takes both list paragraphs and stops at the prose
  // paragraph. For docs the start is the line after the blank line, since the revisor mention sits
  // on an earlier line and does not move it.
  const std::string two_parts =
      "@revisor revisa el login.\n\n- caso H01\n- caso H02\n\nGracias. @docs tú el resto";
  // In "@revisor haz X, @docs Y, @revisor Z" the first own mention ends at "@docs" and loses its
  // trailing comma. The second starts at its own mention because "@docs" precedes it on the line.
  // In "@revisor texto - ;" removal drops ";" and stops at the space before "-". In the blank-line
  // case the four line feeds stay, "- a" is absorbed and "texto" ends the run.
  const std::vector<AssignmentCase> cases = {
      {"list paragraphs continue the segment",
       "revisor",
       {message("1", "coord", two_parts)},
       Assignment{"coord", "@revisor revisa el login.\n\n- caso H01\n- caso H02"}},
      {"a mention on its own line starts at the line start",
       "docs",
       {message("1", "coord", two_parts)},
       Assignment{"coord", "Gracias. @docs tú el resto"}},
      {"another alias earlier on the line starts the segment at the mention",
       "revisor",
       {message("1", "coord", "Hola @docs y @revisor: mirad el parser.")},
       Assignment{"coord", "@revisor: mirad el parser."}},
      {"the next mention of another alias ends the segment",
       "docs",
       {message("1", "coord", "Hola @docs y @revisor: mirad el parser.")},
       Assignment{"coord", "Hola @docs y"}},
      {"trailing punctuation goes",
       "revisor",
       {message("1", "coord", "@revisor ocúpate de esto:;-")},
       Assignment{"coord", "@revisor ocúpate de esto:"}},
      {"white space stops the punctuation removal",
       "revisor",
       {message("1", "coord", "@revisor texto - ;")},
       Assignment{"coord", "@revisor texto -"}},
      {"a repeated segment is kept once",
       "revisor",
       {message("1", "coord", "@revisor haz X y @revisor haz Y")},
       Assignment{"coord", "@revisor haz X y @revisor haz Y"}},
      {"own mentions split around another alias",
       "revisor",
       {message("1", "coord", "@revisor haz X, @docs Y, @revisor Z")},
       Assignment{"coord", "@revisor haz X\n@revisor Z"}},
      {"a mention on an earlier line does not move the start",
       "revisor",
       {message("1", "coord", "Hola @docs\ny @revisor mira esto")},
       Assignment{"coord", "y @revisor mira esto"}},
      {"numbered items continue; another alias inside the list ends it",
       "revisor",
       {message("1", "coord", "@revisor mira:\n\n1. uno\n2) dos @docs tres")},
       Assignment{"coord", "@revisor mira:\n\n1. uno\n2) dos"}},
      {"a blank line inside the list run is skipped, prose stops it",
       "revisor",
       {message("1", "coord", "@revisor mira:\n\n\n\n- a\n\ntexto\n\n- b")},
       Assignment{"coord", "@revisor mira:\n\n\n\n- a"}},
      {"items need white space after the mark",
       "revisor",
       {message("1", "coord", "@revisor mira\n\n-caso")},
       Assignment{"coord", "@revisor mira"}},
      {"carriage returns make no paragraph break",
       "revisor",
       {message("1", "coord", "@revisor a\r\n\r\n- uno")},
       Assignment{"coord", "@revisor a\r\n\r\n- uno"}},
      {"no own message: every message is a candidate, newest first",
       "revisor",
       {message("1", "coord", "@revisor viejo"), message("2", "ana", "@revisor nuevo"),
        message("3", "ana", "sin mención")},
       Assignment{"ana", "@revisor nuevo"}},
      {"own last message: nothing to answer",
       "revisor",
       {message("1", "coord", "@revisor haz X"), message("2", "revisor", "hecho")},
       std::nullopt},
      {"only messages after the own last one count",
       "revisor",
       {message("1", "coord", "@revisor viejo"), message("2", "revisor", "hecho"),
        message("3", "coord", "gracias")},
       std::nullopt},
      {"a longer alias is no mention; the search goes on",
       "revisor",
       {message("1", "coord", "@revisor primero"), message("2", "ana", "@revisora mira")},
       Assignment{"coord", "@revisor primero"}},
      {"system messages never assign",
       "revisor",
       {message("1", "sistema", "@revisor únete", "system")},
       std::nullopt},
      {"decisions and objections count",
       "revisor",
       {message("1", "coord", "@revisor aplica esto", "decision")},
       Assignment{"coord", "@revisor aplica esto"}},
      {"upper case ends a mention",
       "revisor",
       {message("1", "coord", "@Revisor mira")},
       std::nullopt},
      {"a mention with nothing but punctuation is dropped",
       "revisor",
       {message("1", "coord", "@docs ;\n\n@revisor")},
       Assignment{"coord", "@revisor"}},
      {"no messages", "revisor", {}, std::nullopt},
  };
  for (const AssignmentCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = extract_assignment(c.alias, c.messages);
    // ASSERT ends the whole test at the first case whose presence of a result differs, so the
    // field checks never read a missing value.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (!got) continue;
    EXPECT_EQ(got->from, c.expected->from);
    EXPECT_EQ(got->text, c.expected->text);
  }
}

TEST(MentionedAliases, FollowsTheMentionPattern) {
  const struct {
    std::string text;
    std::vector<std::string> aliases;
  } cases[] = {
      {"@x @y @x", {"x", "y", "x"}},
      {"@Revisor", {}},
      {"@reVisor", {"re"}},
      {"@revisor-b y @9z", {"revisor-b", "9z"}},
      {"escribe a ana@example.com", {"example"}},
      {"@" + std::string(41, 'a'), {std::string(40, 'a')}},
      {"@-x @ @", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(mentioned_aliases(c.text), c.aliases) << c.text;
}

TEST(DeliveryEntry, ListsEveryMessageOfTheAlias) {
  // The third message is a system message by revisor and still counts, since delivery_entry
  // compares only the author.
  std::vector<json> after = {message("14", "revisor", "a"), message("15", "docs", "b"),
                             message("17", "revisor", "c", "system")};
  EXPECT_EQ(delivery_entry(after, "revisor"), "@revisor en #14, #17");
  EXPECT_EQ(delivery_entry(after, "docs"), "@docs en #15");
  EXPECT_EQ(delivery_entry(after, "otro"), std::nullopt);
  EXPECT_EQ(delivery_entry({}, "revisor"), std::nullopt);
}

TEST(MessagePredicates, ReadOwnershipAndMentions) {
  json own = message("1", "revisor", "@revisor");
  json system = message("2", "sistema", "@revisor", "system");
  json longer = message("3", "ana", "hola @revisora");
  json plain = message("4", "ana", "hola");
  EXPECT_FALSE(is_foreign_message("revisor", own));
  EXPECT_FALSE(is_foreign_message("revisor", system));
  EXPECT_TRUE(is_foreign_message("revisor", plain));
  // Unlike the mention pattern, mentions_alias accepts "@revisora" as naming revisor; it still
  // rejects system messages and the agent's own.
  EXPECT_TRUE(mentions_alias("revisor", "@revisor", longer));
  EXPECT_FALSE(mentions_alias("revisor", "@revisor", system));
  EXPECT_FALSE(mentions_alias("revisor", "@revisor", own));
  EXPECT_FALSE(mentions_alias("revisor", "@revisor", plain));
  // is_not_own holds for a system message, which is_foreign_message rejects.
  EXPECT_TRUE(is_not_own("revisor", system));
  EXPECT_FALSE(is_not_own("revisor", own));
  EXPECT_TRUE(has_no_message_from({}, "revisor"));
  std::vector<json> list = {plain, own};
  EXPECT_FALSE(has_no_message_from(list, "revisor"));
  EXPECT_TRUE(has_no_message_from(list, "docs"));
  // Members of another type read as empty texts.
  EXPECT_TRUE(is_not_own("revisor", json{{"from", 7}}));
}

TEST(ParticipantPredicates, ReadKindsAndActivity) {
  json conversation = {{"participants",
                        {{{"alias", "coord"}, {"kind", "human"}},
                         {{"alias", "dev"}, {"kind", "agent"}},
                         {{"alias", "mudo"}},
                         {{"alias", "dev"}, {"kind", "human"}}}}};
  EXPECT_EQ(participant_kind(conversation, "coord"), "human");
  EXPECT_EQ(participant_kind(conversation, "dev"), "agent");  // the first one counts
  // A participant without "kind" reads as an empty kind, while an unknown alias gives no value at
  // all.
  EXPECT_EQ(participant_kind(conversation, "mudo"), "");
  EXPECT_EQ(participant_kind(conversation, "nadie"), std::nullopt);
  EXPECT_TRUE(is_human_participant(conversation, "coord"));
  EXPECT_TRUE(is_human_participant(conversation, "dev"));  // any participant with the alias
  EXPECT_FALSE(is_human_participant(conversation, "mudo"));
  // With "participants" a string rather than a list, nobody is human.
  EXPECT_FALSE(is_human_participant(json{{"participants", "coord"}}, "coord"));
  EXPECT_TRUE(participants_of(json()).empty());

  // activity_secs keeps only integers that fit a signed 64-bit value, negatives included.
  // Fractions, strings, a missing member and 18446744073709551615 give no value, while the largest
  // signed value passes.
  const struct {
    json value;
    std::optional<std::int64_t> secs;
  } cases[] = {
      {json{{"activitySecs", -5}}, -5},
      {json{{"activitySecs", 12}}, 12},
      {json{{"activitySecs", 12.5}}, std::nullopt},
      {json{{"activitySecs", "12"}}, std::nullopt},
      {json{{"activitySecs", 18446744073709551615ull}}, std::nullopt},
      {json{{"activitySecs", 9223372036854775807ll}}, 9223372036854775807ll},
      {json::object(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(activity_secs(c.value), c.secs) << c.value.dump();
}

TEST(AnswerPatterns, MatchWhatAgentsPrintAroundAnAnswer) {
  // The think pattern is non-greedy, so the two blocks are removed separately and "hola" between
  // them survives.
  EXPECT_EQ(think_block_pattern().replace_all("<think>a\nb</think>hola<think>c</think>!", ""),
            "hola!");
  // Parameters may include ";" and "?", so the cursor sequence with "?25l" goes too.
  EXPECT_EQ(terminal_escape_pattern().replace_all("\x1b[1;32mverde\x1b[0m\x1b[?25l", ""), "verde");
  std::string chatter = "> build · claude-x\n→ leyendo\nrespuesta\n✱ pensando\n⚙ tool\n";
  // Status lines lose their text, but the line feeds between them stay. The last one takes its
  // line feed too, since its trailing white space can run to the end of the text.
  EXPECT_EQ(chatter_line_pattern().replace_all(chatter, ""), "\n\nrespuesta\n\n");
  // The ">" form only matches where it starts the line, apart from white space.
  EXPECT_FALSE(chatter_line_pattern().matches_anywhere("a > b · c"));
}

}  // namespace
}  // namespace tw
