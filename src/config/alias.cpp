#include "config/alias.h"

namespace tw {

bool is_valid_alias(std::string_view text) {
  // Checked by hand rather than with a pattern: a regular expression's `$`
  // would also accept a trailing line break.
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (text.empty() || text.size() > 40 || !lower_or_digit(text.front())) return false;
  for (char c : text.substr(1)) {
    if (!lower_or_digit(c) && c != '-') return false;
  }
  return true;
}

}  // namespace tw
