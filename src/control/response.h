// The one answer of a control connection: a status with a compact JSON value
// whose object keys are byte-sorted at every level. Free of std::expected (see
// request_reader.h).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tw {

struct ControlAnswer {
  int status = 200;
  nlohmann::json value;

  bool operator==(const ControlAnswer&) const = default;
};

// The answers' error texts.
inline constexpr std::string_view kTooLargeMessage = "Pedido demasiado grande.";
inline constexpr std::string_view kLocalOnlyMessage = "Solo para el MCP local de Tamberlowick.";
inline constexpr std::string_view kBadTokenMessage =
    "Token de control inválido: vuelve a leer control.json.";
inline constexpr std::string_view kNotJsonMessage = "El cuerpo debe ser JSON.";
inline constexpr std::string_view kMalformedMessage = "Pedido mal formado.";

// {"error": message} with the status.
ControlAnswer error_answer(int status, std::string_view message);

// "OK", "Bad Request", "Unauthorized", "Forbidden", else "Error".
std::string_view reason_phrase(int status);

// The whole answer: head and compact JSON text (invalid UTF-8 replaced).
std::string response_bytes(const ControlAnswer& answer);

}  // namespace tw
