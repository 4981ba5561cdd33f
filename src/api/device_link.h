// Linking this computer to the user's account on the service: a device flow
// (a short code shown in the program, approved in the browser, then polled
// for), and the two bus clients that hang on the link state.
//
// Every operation blocks for its bus call: run it on a worker thread. None
// holds a lock of AppState while it calls the service, the credential store,
// the browser or the settings file. Only the window's own commands link and
// unlink, and the window reads the settings after them: their saves are the
// page's (SaveOrigin::page).
#pragma once

#include <expected>
#include <string>

#include "api/api_client.h"
#include "config/app_state.h"
#include "config/config_view.h"
#include "platform/url_opener.h"
#include "util/json.h"

namespace tw {

// A client for the configured server with no token and no alias, for the link
// actions themselves.
std::expected<ApiClient, std::string> anonymous_client(AppState& state,
                                                       const ApiClientOptions& options = {});

// A client with the device token and the account's alias. Fails with
// "Vincula esta PC con tu cuenta primero." unless an account is stored for the
// configured server and the device token reads from the credential store.
std::expected<ApiClient, std::string> account_client(AppState& state,
                                                     const ApiClientOptions& options = {});

// Starts a link: asks the service for a code and a poll token, keeps the poll
// token (replacing an earlier one), opens the approval page with `opener` and
// answers {"code", "expiresIn", "url"}. A failure to open the browser is
// ignored.
std::expected<json, std::string> link_start(UrlOpener& opener, AppState& state,
                                            const ApiClientOptions& options = {});

// Polls the link in progress once: {"status": "approved" | "denied" | "pending"}.
// On approval the device token is stored, the account set and the settings
// saved.
std::expected<json, std::string> link_poll(AppState& state, const ApiClientOptions& options = {});

// Revokes the device token on the service (outcome ignored), deletes it,
// forgets the account, saves, and answers the configuration view. Running
// agents and their keys are left alone.
std::expected<ConfigView, std::string> unlink(AppState& state,
                                              const ApiClientOptions& options = {});

}  // namespace tw
