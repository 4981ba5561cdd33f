// The per-run bearer token of the control endpoint and the descriptor file
// that publishes it with the port.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tw {

// 24 bytes from the system's random source as 48 lower-case hexadecimal
// characters; nothing when the source fails (then no endpoint runs).
std::optional<std::string> make_control_token();

// {"pid":N,"port":N,"token":"..."}: compact, keys in that order, no final
// line break.
std::string control_descriptor_text(std::uint32_t pid, std::uint16_t port,
                                    const std::string& token);

}  // namespace tw
