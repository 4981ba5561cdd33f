/*
 * Builds the bytes of a control answer: its JSON value is dumped behind an HTTP/1.1 status line.
 * The reply then carries a Content-Length giving the dumped text's byte count and Connection:
 * close.
 */
#include "control/response.h"

namespace tw {

ControlAnswer error_answer(int status, std::string_view message) {
  return {status, nlohmann::json{{"error", std::string(message)}}};
}

// Statuses other than these four, such as 413, get the phrase "Error".
std::string_view reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    default:
      return "Error";
  }
}

std::string response_bytes(const ControlAnswer& answer) {
  // nlohmann::json keeps object keys in a std::map, so they come out sorted.
  std::string text = answer.value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " ";
  out += reason_phrase(answer.status);
  out += "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: ";
  // With the replace handler, invalid UTF-8 in strings is dumped as U+FFFD instead of throwing,
  // and the length counts those replacement bytes.
  out += std::to_string(text.size());
  out += "\r\nConnection: close\r\n\r\n";
  out += text;
  return out;
}

}  // namespace tw
