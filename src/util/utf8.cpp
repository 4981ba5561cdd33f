/*
 * Validates, repairs, decodes, encodes, counts, trims and case-maps UTF-8 text by walking it one
 * sequence at a time. valid_sequence_length applies the strict well-formed byte ranges, so
 * is_valid_utf8 and utf8_lossy agree on what is ill-formed, and utf8_lossy then asks
 * invalid_run_length how many bytes one U+FFFD covers. next_char and append_utf8 decode and encode
 * without any checks, so take_chars, the trims and the case mappings must be given valid UTF-8.
 * Case mapping finds each code point by binary search in the sorted tables from case_tables.h.
 */
#include "util/utf8.h"

#include <algorithm>

#include "util/case_tables.h"

namespace tw {
namespace {

// Length of the well-formed sequence starting at `i`, or 0 when it is ill-formed.
std::size_t valid_sequence_length(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) return 1;
  // Bytes left from the lead byte; checking it before each multi-byte branch keeps reads inside
  // the text, and a sequence cut off by the end is ill-formed.
  std::size_t left = s.size() - i;
  auto cont = [&](std::size_t k) { return (byte(k) & 0xC0) == 0x80; };
  // C0 and C1 are left out because they could only start overlong two-byte forms, so C0 AF returns
  // 0.
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3) return 0;
    unsigned char c1 = byte(i + 1);
    // After E0 the second byte must be A0..BF, ruling out overlong three-byte forms; after ED it
    // must be 80..9F, ruling out the surrogates D800..DFFF.
    if (c == 0xE0 && (c1 < 0xA0 || c1 > 0xBF)) return 0;
    if (c == 0xED && (c1 < 0x80 || c1 > 0x9F)) return 0;
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4) return 0;
    unsigned char c1 = byte(i + 1);
    // After F0 the second byte must be 90..BF, ruling out overlong four-byte forms; after F4 it
    // must be 80..8F, keeping code points at or below U+10FFFF, so F4 90 80 80 returns 0.
    if (c == 0xF0 && (c1 < 0x90 || c1 > 0xBF)) return 0;
    if (c == 0xF4 && (c1 < 0x80 || c1 > 0x8F)) return 0;
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    return 4;
  }
  // Continuation bytes, C0, C1 and F5..FF never start a sequence.
  return 0;
}

// Length of the maximal ill-formed prefix at `i` that one U+FFFD replaces
// (the "maximal subpart" rule most decoders follow).
std::size_t invalid_run_length(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  // need is how many continuation bytes the lead byte asks for; lo and hi bound only the first of
  // them, with the same special cases as valid_sequence_length.
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // A byte that can never lead is a run of one: C0 AF yields two runs of one, hence two
    // replacements.
    return 1;
  }
  // k stops at the first byte that breaks the pattern or at the end of the text, so that byte
  // starts the next step instead of being swallowed; E2 82 at the end gives 2 and a single
  // replacement.
  std::size_t k = 1;
  for (; k <= need && i + k < s.size(); ++k) {
    unsigned char b = byte(i + k);
    if (k == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) break;
  }
  return k;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = valid_sequence_length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = valid_sequence_length(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      // The UTF-8 form of U+FFFD.
      out.append("\xEF\xBF\xBD");
      i += invalid_run_length(bytes, i);
    }
  }
  return out;
}

// The lead byte picks the length and its marker bits are masked off; there is no bounds or
// validity check, so pos must sit at the start of a complete, valid sequence.
char32_t next_char(std::string_view s, std::size_t& pos) {
  auto c = static_cast<unsigned char>(s[pos]);
  auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[pos + k]) & 0x3F); };
  char32_t cp;
  if (c < 0x80) {
    cp = c;
    pos += 1;
  } else if (c < 0xE0) {
    cp = (static_cast<char32_t>(c & 0x1F) << 6) | b(1);
    pos += 2;
  } else if (c < 0xF0) {
    cp = (static_cast<char32_t>(c & 0x0F) << 12) | (b(1) << 6) | b(2);
    pos += 3;
  } else {
    cp = (static_cast<char32_t>(c & 0x07) << 18) | (b(1) << 12) | (b(2) << 6) | b(3);
    pos += 4;
  }
  return cp;
}

// cp must be a scalar value; the branch follows how many bits it needs, e.g. U+00F1 is below 0x800
// and is written as C3 B1.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string take_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  // Stops after n characters or at the end, so an n past the length returns the whole text and an
  // n of 0 returns an empty string.
  for (std::size_t count = 0; count < n && pos < text.size(); ++count) next_char(text, pos);
  return std::string(text.substr(0, pos));
}

std::size_t count_chars(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) {
    // Every byte that is not a continuation byte (10xxxxxx) starts one character, so characters
    // are counted without decoding.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

bool is_unicode_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    if (!is_unicode_white_space(next_char(text, next))) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t pos = start;
    if (!is_unicode_white_space(next_char(text, pos))) break;
    end = start;
  }
  return text.substr(0, end);
}

// Text made only of white space comes back empty.
std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

namespace {

std::string map_case(std::string_view text, std::span<const CaseMapping> table) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t start = pos;
    char32_t cp = next_char(text, pos);
    // Binary search by from needs the table sorted by from, which the tests check; a code point
    // with no entry is copied as its original bytes.
    auto found = std::lower_bound(table.begin(), table.end(), cp,
                                  [](const CaseMapping& m, char32_t c) { return m.from < c; });
    if (found == table.end() || found->from != cp) {
      out.append(text.substr(start, pos - start));
      continue;
    }
    // One mapping may yield several code points and zero entries are skipped, so ß upper-cases to
    // S followed by S.
    for (char32_t to : found->to) {
      if (to != 0) append_utf8(out, to);
    }
  }
  return out;
}

}  // namespace

std::string to_lower(std::string_view text) { return map_case(text, lower_mappings()); }

std::string to_upper(std::string_view text) { return map_case(text, upper_mappings()); }

}  // namespace tw
