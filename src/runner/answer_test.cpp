#include "runner/answer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "prompt/answer_patterns.h"
#include "util/utf8.h"

namespace tw {
namespace {

// What the three patterns give when run one after the other: the reference
// that the linear scanner must agree with on inputs small enough for them.
std::string clean_by_patterns(std::string_view output) {
  std::string text = think_block_pattern().replace_all(output, "");
  text = terminal_escape_pattern().replace_all(text, "");
  text = chatter_line_pattern().replace_all(text, "");
  std::string trimmed(trim(text));
  if (count_chars(trimmed) > kMaxAnswerChars)
    return take_chars(trimmed, kMaxAnswerChars - 1) + "…";
  return trimmed;
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(CleanAnswer, Cases) {
  struct Case {
    std::string output;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"Hola, equipo.", "Hola, equipo."},
      {"  \n texto \t\n", "texto"},
      {"<think>razono</think>", ""},
      {"<think>a\nb</think>Respuesta", "Respuesta"},
      {"<think>uno</think>x<think>dos</think>y", "xy"},
      {"<think>sin cerrar y texto", "<think>sin cerrar y texto"},
      {"\x1b[1;32mverde\x1b[0m", "verde"},
      {"\x1b[?25l", ""},
      {"\x1b[12", "\x1b[12"},
      {"> build · 3s\nListo", "Listo"},
      {"→ leyendo archivo\n✱ pensando\n⚙ herramienta\nFin", "Fin"},
      {"Inicio\n  → paso intermedio  \nFin", "Inicio\n\nFin"},
      {"<think>x</think>\x1b[0m> a · b\n", ""},
      {"texto → no al inicio", "texto → no al inicio"},
      {"> cita normal", "> cita normal"},
      {"a\n\n\n→ x\n\nb", "a\n\nb"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean_answer(c.output), c.expected) << c.output;
    EXPECT_EQ(clean_answer(c.output), clean_by_patterns(c.output)) << c.output;
  }
}

TEST(CleanAnswer, LongAnswersAreCutToExactly3800Characters) {
  std::string five_thousand = repeat("ñ", 5000);
  std::string cut = clean_answer(five_thousand);
  EXPECT_EQ(count_chars(cut), 3800u);
  EXPECT_EQ(cut, repeat("ñ", 3799) + "…");

  std::string exact = repeat("a", 3800);
  EXPECT_EQ(clean_answer(exact), exact);
  EXPECT_EQ(clean_answer(exact + "b"), repeat("a", 3799) + "…");
}

TEST(CleanAnswer, RepairsBytesThatAreNotUtf8) {
  EXPECT_EQ(clean_answer("<think>x</think> respuesta \xff "), "respuesta \uFFFD");
}

// The landed pattern gives up on a large block (its match limit) and would
// leave the reasoning in the answer; the scanner removes it whatever its size.
TEST(CleanAnswer, RemovesAOneMebibyteThinkBlock) {
  std::string block = "<think>" + repeat("pienso mucho\n", 1 << 17) + "</think>";
  ASSERT_GE(block.size(), std::size_t{1} << 20);
  EXPECT_EQ(clean_answer(block + "\nPASO"), "PASO");
}

// Random texts made of the pieces the patterns care about, compared with the
// patterns themselves.
TEST(CleanAnswer, AgreesWithThePatternsOnRandomTexts) {
  const std::vector<std::string> pieces = {
      "<think>", "</think>", "\x1b[", "1;2", "?", "m", "\n", "\n", " ", "\t", "\r", "\v",
      "→",       "✱",        "⚙",     "·",   ">", "a", "b c", "\u00a0", "\u0085", "\u2028", "é",
      "x·y",     "> a · b", "\r\n"};
  std::mt19937 random(20261213);
  std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(0, 32);
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    for (int n = length(random); n > 0; --n) text += pieces[piece(random)];
    ASSERT_EQ(clean_answer(text), clean_by_patterns(text)) << "input: " << testing::PrintToString(text);
  }
}

TEST(IsPass, Table) {
  struct Case {
    std::string answer;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"PASO", true},
      {"paso.", true},
      {"Paso, nada que añadir", true},
      {"paso: nada nuevo", true},
      {"pAsO\nnada", true},
      {"pasó", false},
      {"Pasó algo raro", false},
      {"Pasos a seguir: 1) …", false},
      {"Pasos para arreglarlo", false},
      {"PASO2", false},
      {"paso\u0301 por aquí", false},  // "pasó" written with a combining accent
      {"El PASO siguiente", false},
      {"Repaso", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_pass(c.answer), c.passes) << c.answer;
}

TEST(IsPass, ThinkOnlyAndChatterOnlyOutputsPass) {
  EXPECT_TRUE(is_pass(clean_answer("<think>nada que decir</think>")));
  EXPECT_TRUE(is_pass(clean_answer("→ leyendo\n> build · ok\n\x1b[0m")));
  EXPECT_FALSE(is_pass(clean_answer("<think>x</think>Pasos: uno")));
}

TEST(PostKey, Table) {
  struct Case {
    std::int64_t round;
    std::string seq;
    std::string key;
  };
  const std::vector<Case> cases = {
      {2, "17", "dev-1-r2-s17"},
      {2, "007", "dev-1-r2-s7"},
      {2, "+5", "dev-1-r2-s5"},
      {2, "", "dev-1-r2-s0"},
      {2, "+", "dev-1-r2-s0"},
      {2, "x7", "dev-1-r2-s0"},
      {2, "7x", "dev-1-r2-s0"},
      {2, "-7", "dev-1-r2-s0"},
      {2, " 7", "dev-1-r2-s0"},
      {2, "18446744073709551615", "dev-1-r2-s18446744073709551615"},
      {2, "18446744073709551616", "dev-1-r2-s0"},
      {2, "99999999999999999999999", "dev-1-r2-s0"},
      {0, "3", "dev-1-r0-s3"},
      {-3, "3", "dev-1-r-3-s3"},
  };
  for (const auto& c : cases) EXPECT_EQ(post_key("dev-1", c.round, c.seq), c.key) << c.seq;
}

}  // namespace
}  // namespace tw
