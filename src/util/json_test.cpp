/*
 * Tests the JSON readers on parsed documents. Most cases sit in tables that pair an input document
 * with the expected result, and each failure message names its document. The tests show that
 * members are read only as their own JSON type, that integers are accepted only within range, that
 * unsigned-member errors carry the exact message, that dumping replaces invalid UTF-8 and that
 * parsing refuses bad or zero-byte input.
 */
#include "util/json.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tw {
namespace {

TEST(JsonStr, ReadsOnlyTextMembers) {
  // Each row holds a document and the text that the `seq` member should read as.
  struct Case {
    const char* doc;
    const char* expected;
  } cases[] = {
      {R"({"seq":"12"})", "12"},   {R"({"seq":12})", ""},     {R"({"seq":null})", ""},
      {R"({"seq":["1"]})", ""},    {R"({"seq":{}})", ""},     {R"({})", ""},
      {R"(["seq"])", ""},          {"null", ""},              {R"({"seq":""})", ""},
      {R"({"seq":"ñ"})", "ñ"},
  };
  // An empty text member and a missing one both read as "", so this reader cannot tell them apart.
  for (const auto& c : cases) EXPECT_EQ(json_str(json::parse(c.doc), "seq"), c.expected) << c.doc;
}

// 2.0 and 1e2 parse as floating numbers, so they read as 0. 9223372036854775808 is one past
// INT64_MAX, so the parser keeps it unsigned and the range check refuses it. -9223372036854775808
// is still a signed integer.
TEST(JsonI64, IntegersInRangeOnly) {
  struct Case {
    const char* doc;
    std::int64_t expected;
  } cases[] = {
      {R"({"n":3})", 3},
      {R"({"n":-2})", -2},
      {R"({"n":2.5})", 0},
      {R"({"n":2.0})", 0},
      {R"({"n":1e2})", 0},
      {R"({"n":"3"})", 0},
      {R"({"n":null})", 0},
      {R"({})", 0},
      {R"({"n":9223372036854775807})", INT64_MAX},
      {R"({"n":9223372036854775808})", 0},
      {R"({"n":-9223372036854775808})", INT64_MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(json_i64(json::parse(c.doc), "n"), c.expected) << c.doc;
}

TEST(JsonU64Member, TellsMissingFromZeroAndRefusesNonIntegers) {
  // value() is safe here because a missing member is not an error; it gives an empty optional
  // rather than 0.
  EXPECT_FALSE(json_u64_member(json::parse(R"({})"), "n").value().has_value());
  EXPECT_EQ(json_u64_member(json::parse(R"({"n":0})"), "n").value(), 0u);
  EXPECT_EQ(json_u64_member(json::parse(R"({"n":18446744073709551615})"), "n").value(),
            UINT64_MAX);
  const std::string expected = "se esperaba un número entero no negativo en `n` y llegó ";
  // 18446744073709551616 is one past UINT64_MAX, so the parser stores it as a float, and the
  // message shows its decimal form.
  for (const auto& [bad, found] : std::vector<std::pair<const char*, std::string>>{
           {R"({"n":-1})", "el número entero `-1`"},
           {R"({"n":2.0})", "el número decimal `2.0`"},
           {R"({"n":18446744073709551616})", "el número decimal `1.8446744073709552e+19`"},
           {R"({"n":"4"})", "el texto \"4\""},
           {R"({"n":null})", "el valor null"},
           {R"({"n":false})", "el valor lógico `false`"},
           {R"({"n":[4]})", "una lista"},
           {R"({"n":{"m":4}})", "un objeto"},
       }) {
    auto r = json_u64_member(json::parse(bad), "n");
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), expected + found) << bad;
  }
}

TEST(JsonDump, InvalidUtf8IsReplacedNotThrown) {
  // The literal is split so that \xff is not read together with the following b as the single
  // escape \xffb.
  json v = {{"t", std::string("a\xff" "b")}};
  // \xEF\xBF\xBD is the UTF-8 form of U+FFFD, the replacement character that stands where the
  // invalid byte was.
  EXPECT_EQ(json_dump(v), "{\"t\":\"a\xEF\xBF\xBD" "b\"}");
}

TEST(JsonParse, ReportsErrorsWithoutThrowing) {
  EXPECT_TRUE(json_parse("{\"a\":1}").has_value());
  EXPECT_FALSE(json_parse("{").has_value());
  // Empty input is not valid JSON.
  EXPECT_FALSE(json_parse("").has_value());
  // The library would stop at a zero byte and take what came before it.
  EXPECT_FALSE(json_parse(std::string_view("{\"a\":1}\0{", 9)).has_value());
  // A zero byte is refused even when it is the last byte and the text before it is complete.
  EXPECT_FALSE(json_parse(std::string_view("{\"a\":1}\0", 8)).has_value());
}

}  // namespace
}  // namespace tw
