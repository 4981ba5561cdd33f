// UTF-8 text helpers. Counts are in Unicode scalar values (characters), never
// bytes, and white space means Unicode White_Space.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tw {

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates).
bool is_valid_utf8(std::string_view text);

// Replaces every ill-formed sequence with U+FFFD, as a lossy decoder does.
std::string utf8_lossy(std::string_view bytes);

// The first `n` characters of `text`; the whole text when it is shorter.
// `text` must be valid UTF-8.
std::string take_chars(std::string_view text, std::size_t n);

// Number of characters in valid UTF-8 `text`.
std::size_t count_chars(std::string_view text);

// Whether the code point has the Unicode White_Space property.
bool is_unicode_white_space(char32_t cp);

// `text` without Unicode white space at both ends.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Full Unicode case mapping (not only ASCII) of valid UTF-8 text: one
// character may become several ("ß" upper-cases to "SS"). The same in every
// locale: no language's rules apply, so "I" always lower-cases to "i", even
// where the process runs under a Turkish locale.
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

// Decodes one character at `pos` of valid UTF-8 text and advances `pos`.
char32_t next_char(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t cp);

}  // namespace tw
