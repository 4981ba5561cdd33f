// Small readers for JSON values that come from outside (the service, the
// settings file, commands). They never throw and never convert between types:
// a member of the wrong type reads as absent.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tw {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// The member `key` of `value` when `value` is an object and the member is a
// JSON text; the empty text in every other case.
std::string json_str(const json& value, std::string_view key);

// The member `key` when it is a JSON integer within the signed 64-bit range;
// 0 when missing, not a number, written with a fraction or exponent, or too big.
std::int64_t json_i64(const json& value, std::string_view key);

// Reads an optional unsigned integer member. Missing gives no value (so it can
// be told apart from 0); a negative number, a fraction (2.0 included), a number
// beyond 64 bits or another type gives an error naming the key and the value
// found: "se esperaba un número entero no negativo en `n` y llegó el número
// entero `-1`".
std::expected<std::optional<std::uint64_t>, std::string> json_u64_member(const json& object,
                                                                         std::string_view key);

// A value as an error text names it after "y llegó": its type, and the value
// itself where it is short ("el número entero `5`", "el texto \"a\"", "una
// lista", "un objeto", "el valor null").
std::string json_type_description(const json& value);

// Compact text of a value; invalid UTF-8 inside texts is replaced rather than
// throwing, so text from outside can always be written.
std::string json_dump(const json& value);
std::string json_dump(const ordered_json& value);

// Pretty text with two-space indentation, invalid UTF-8 replaced.
std::string json_dump_pretty(const ordered_json& value);

// Parses a JSON text without throwing; the error is the reader's own
// description. A text with a zero byte anywhere is refused.
std::expected<json, std::string> json_parse(std::string_view text);

}  // namespace tw
