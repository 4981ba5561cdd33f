// The name of the operating system as messages show it to the user: where a
// credential store failure or the computer label needs to name the system.
#pragma once

#include <string_view>

namespace tw {

inline constexpr std::string_view kPlatformName = "Linux";

}  // namespace tw
