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

}  // namespace tw
