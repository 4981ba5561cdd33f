// The name of this computer, as the system knows it.
#pragma once

#include <optional>
#include <string>

namespace tw {

// The host name, or nothing when the system cannot give one. The bytes are
// returned as they are: they may be empty or not valid UTF-8.
std::optional<std::string> host_name();

}  // namespace tw
