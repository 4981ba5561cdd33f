#include "util/json.h"

namespace tw {

std::string json_str(const json& value, std::string_view key) {
  if (!value.is_object()) return {};
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::int64_t json_i64(const json& value, std::string_view key) {
  if (!value.is_object()) return 0;
  auto it = value.find(key);
  if (it == value.end()) return 0;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return 0;
    return static_cast<std::int64_t>(u);
  }
  return 0;
}

std::string json_type_description(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "el valor null";
    case json::value_t::boolean:
      return std::string("el valor lógico `") + (value.get<bool>() ? "true" : "false") + "`";
    case json::value_t::string:
      return "el texto " + json_dump(value);
    case json::value_t::number_integer:
      return "el número entero `" + std::to_string(value.get<std::int64_t>()) + "`";
    case json::value_t::number_unsigned:
      return "el número entero `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case json::value_t::number_float:
      return "el número decimal `" + value.dump() + "`";
    case json::value_t::array:
      return "una lista";
    case json::value_t::object:
      return "un objeto";
    default:
      return "un valor no admitido";
  }
}

std::expected<std::optional<std::uint64_t>, std::string> json_u64_member(const json& object,
                                                                         std::string_view key) {
  if (!object.is_object()) return std::optional<std::uint64_t>{};
  auto it = object.find(key);
  if (it == object.end()) return std::optional<std::uint64_t>{};
  if (it->is_number_unsigned()) return std::optional<std::uint64_t>{it->get<std::uint64_t>()};
  // nlohmann stores a non-negative integer as unsigned; what is left here is a
  // negative integer, a fraction, a number too big for 64 bits, or another type.
  return std::unexpected("se esperaba un número entero no negativo en `" + std::string(key) +
                         "` y llegó " + json_type_description(*it));
}

std::string json_dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string json_dump(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::string json_dump_pretty(const ordered_json& value) {
  return value.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

std::expected<json, std::string> json_parse(std::string_view text) {
  // The JSON library takes a zero byte for the end of its input and would
  // read what stands before one as the whole text; JSON holds no raw zero byte.
  if (text.find('\0') != std::string_view::npos)
    return std::unexpected("el texto JSON contiene un byte nulo");
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace tw
