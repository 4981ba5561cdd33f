#include "api/account_call.h"

#include <algorithm>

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
  // A 2xx answer whose body is not JSON comes as null. The service answers
  // every listed action with a value, so the answer was cut or mangled on the
  // way; passed on, the board would read it as a map without conversations or
  // a conversation without messages.
  if (answer && answer->is_null()) return std::unexpected(std::string(kUnexpectedAnswer));
  if (answer) return std::move(*answer);
  if (answer.error().status == 401)
    return std::unexpected(std::string(
        "Esta PC ya no está vinculada (la desvincularon desde la web). Vuelve a vincularla."));
  return std::unexpected(std::move(answer.error().message));
}

}  // namespace tw
