// Assembling text from pieces.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

// The pieces one after another.
std::string concat(std::initializer_list<std::string_view> pieces);

// The parts with `separator` between each two.
std::string join(const std::vector<std::string>& parts, std::string_view separator);

// `text` with the ASCII letters A-Z lower-cased and every other byte kept, as
// host names, schemes and header values are compared.
std::string ascii_lower(std::string text);

// Equal but for the letter case of ASCII letters.
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace tw
