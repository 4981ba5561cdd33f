// What becomes of an agent's raw output: the clean text that is posted or
// judged, whether it passes, and the idempotency key of its post.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tw {

// Answers longer than this are cut to one character less followed by "…".
inline constexpr std::size_t kMaxAnswerChars = 3800;

// The output without "<think>…</think>" blocks, terminal escape sequences and
// the status lines of command-line agents ("> x · y", lines opening with "→",
// "✱" or "⚙"), trimmed, at most kMaxAnswerChars characters. Gives exactly what
// the patterns of prompt/answer_patterns.h remove, one after the other, but in
// one linear scan each, in place: no size of output can make it slow, and a
// large one needs no second buffer. Bytes that are not UTF-8 are replaced first.
std::string clean_answer(std::string output);

// Whether a clean answer means "nothing to add": it is empty, or its upper-case
// form is "PASO" alone or followed by something other than a letter, a digit
// or a combining mark ("Paso.", "PASO", "paso: nada nuevo"). "Pasos a seguir"
// and "pasó" are answers.
bool is_pass(std::string_view answer);

// A message's "seq" text as a number: an optional "+" and ASCII digits that
// fit in 64 bits; anything else gives 0.
std::uint64_t seq_number(std::string_view seq);

// The idempotency key of an answer: "{alias}-r{round}-s{seq number}".
std::string post_key(std::string_view alias, std::int64_t round, std::string_view seq);

}  // namespace tw
