// The account actions that the conversation board and the local control
// endpoint may send with this computer's device token. They never see the
// token: they name an action from a fixed allow-list and a payload.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "api/api_client.h"
#include "config/app_state.h"
#include "util/json.h"

namespace tw {

// The allow-list, compared byte for byte.
inline constexpr std::array<std::string_view, 11> account_actions = {
    "map",         "conv-list",  "conv-read", "conv-post", "conv-create", "conv-add",
    "conv-decide", "conv-round", "conv-wake", "my-agents", "my-devices"};

// Sends `action` with `payload` through the account client and answers the
// service's JSON answer unchanged. An action off the list is refused before
// anything else ("Acción no disponible en la app."), linked or not. A 401 means
// the link was revoked on the web; an empty answer (null) fails with
// "Respuesta inesperada del servidor." for the actions whose answer is read
// and is the answer of the others; every other failure (a 2xx answer that is
// not JSON included) gives its message alone.
// Blocks for the bus call; holds no lock meanwhile.
std::expected<json, std::string> allowed_account_call(AppState& state, std::string_view action,
                                                      const json& payload,
                                                      const ApiClientOptions& options = {});

}  // namespace tw
