// Full Unicode case mappings, generated from the Unicode Character Database by
// tools/gen_case_tables.py (see there for what is in them and what is left out).
#pragma once

#include <span>

namespace tw {

// What one code point becomes: one to three code points, unused slots zero.
struct CaseMapping {
  char32_t from;
  char32_t to[3];
};

// Every code point whose case changes, sorted by `from`.
std::span<const CaseMapping> lower_mappings();
std::span<const CaseMapping> upper_mappings();

}  // namespace tw
