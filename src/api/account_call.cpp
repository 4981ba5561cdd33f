#include "api/account_call.h"

#include <algorithm>

#include "api/bus_actions.h"
#include "api/device_link.h"

namespace tw {
namespace {

constexpr std::string_view kUnexpectedAnswer = "Respuesta inesperada del servidor.";

}  // namespace

std::expected<json, std::string> allowed_account_call(AppState& state, std::string_view action,
                                                      const json& payload,
                                                      const ApiClientOptions& options) {
  if (std::find(account_actions.begin(), account_actions.end(), action) == account_actions.end())
    return std::unexpected(std::string("Acción no disponible en la app."));

  auto client = account_client(state, options);
  if (!client) return std::unexpected(client.error());

  auto answer = client->call(action, payload);
  // An empty answer comes as null. For an action whose answer is read it
  // says nothing (the board would take it for a map without conversations or
  // a conversation without messages); any other is done, and null is its
  // answer. An answer that is not JSON never gets here: the call failed.
  if (answer && answer->is_null()) {
    auto info = bus::find_action(action);
    if (!info || info->answer_read) return std::unexpected(std::string(kUnexpectedAnswer));
  }
  if (answer) return std::move(*answer);
  if (answer.error().status == 401)
    return std::unexpected(std::string(
        "Esta PC ya no está vinculada (la desvincularon desde la web). Vuelve a vincularla."));
  return std::unexpected(std::move(answer.error().message));
}

}  // namespace tw
