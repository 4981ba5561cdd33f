/*
 * Each pattern is a function-local static, which C++ initialises once, thread-safely, on first
 * call and shares afterwards.
 */
#include "prompt/answer_patterns.h"

namespace tw {

const Regex& think_block_pattern() {
  static const Regex pattern(R"((?s)<think>.*?</think>)");
  return pattern;
}

const Regex& terminal_escape_pattern() {
  static const Regex pattern(R"(\x1b\[[0-9;?]*[A-Za-z])");
  return pattern;
}

const Regex& chatter_line_pattern() {
  static const Regex pattern(R"((?m)^\s*(>\s*\S+\s+·\s+\S+|[→✱⚙].*)\s*$)");
  return pattern;
}

}  // namespace tw
