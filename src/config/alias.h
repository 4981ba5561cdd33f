// The rule for agent aliases, also used for conversation ids.
#pragma once

#include <string_view>

namespace tw {

// True when the whole text matches ^[a-z0-9][a-z0-9-]{0,39}$: 1 to 40 ASCII
// lower-case letters, digits or hyphens, not starting with a hyphen.
bool is_valid_alias(std::string_view text);

}  // namespace tw
