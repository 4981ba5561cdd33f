// The label under which this computer appears on the service.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tw {

// "PC " followed by `name` kept to ASCII letters, digits, '.', '_' and '-'
// (at most 30 of them). The platform's name ("Linux") stands in when there is
// no name, it is not valid UTF-8, or nothing of it is kept.
std::string computer_label_from(std::optional<std::string_view> name);

// The label of this computer, from its host name. Never empty.
std::string computer_label();

}  // namespace tw
