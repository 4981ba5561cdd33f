/*
 * Builds strings from pieces and compares them ignoring ASCII case. Only the bytes A-Z are
 * changed, so UTF-8 multi-byte sequences are left as they are.
 */
#include "util/text.h"

namespace tw {

// The result is sized once from all pieces before appending, so it is not reallocated while
// growing.
std::string concat(std::initializer_list<std::string_view> pieces) {
  std::size_t size = 0;
  for (std::string_view piece : pieces) size += piece.size();
  std::string out;
  out.reserve(size);
  for (std::string_view piece : pieces) out.append(piece);
  return out;
}

// No parts give an empty text, and one part gives that part without a separator.
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(separator);
    out.append(parts[i]);
  }
  return out;
}

namespace {

char ascii_lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string ascii_lower(std::string text) {
  for (char& c : text) c = ascii_lower_char(c);
  return text;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  // Lower-casing maps byte to byte, so texts of different lengths can never be equal.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower_char(a[i]) != ascii_lower_char(b[i])) return false;
  return true;
}

}  // namespace tw
