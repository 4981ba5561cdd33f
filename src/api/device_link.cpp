/*
 * Runs the device link flow against the bus and builds the two clients that depend on its outcome.
 * link_start asks for a code with an anonymous client, stores the poll token in
 * AppState.pending_link and opens the approval page. link_poll then takes that token and polls
 * once. On approval it stores the device token, writes the account into the config and saves.
 * account_client needs both the stored account for the current server and the stored token, while
 * unlink removes both locally whatever the service answers. Each shared member is copied out or
 * changed under its own mutex.
 */
#include "api/device_link.h"

#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "api/bus_actions.h"
#include "config/computer_label.h"
#include "config/credentials.h"
#include "config/settings_file.h"

namespace tw {
namespace {

// Error texts handed back to the page through std::unexpected.
constexpr std::string_view kNotLinked = "Vincula esta PC con tu cuenta primero.";
constexpr std::string_view kUnexpected = "Respuesta inesperada del servidor.";
constexpr std::string_view kNoLink = "No hay una vinculación en curso.";
constexpr std::string_view kDefaultApprovalPath = "/vincular";

// The server text is copied under the lock so callers can use it after the lock is released.
std::string configured_server(AppState& state) {
  std::lock_guard lock(state.config_mutex);
  return state.config.server;
}

// The approval page: the server followed by the service's "path". Only a path
// that starts with a single "/" is joined; anything else ("@evil.example/x",
// "//other.example", a whole address) could move the browser to another host,
// so the default page is used instead.
std::string approval_url(const std::string& server, const json& answer) {
  // json_str gives an empty text when path is missing. An empty path fails the first test, so the
  // result is the server followed by /vincular.
  std::string path = json_str(answer, "path");
  bool safe = path.starts_with('/') && !path.starts_with("//");
  return server + (safe ? path : std::string(kDefaultApprovalPath));
}

// Whether `url` parses as an http or https address, the only kind handed to
// the browser.
bool is_web_address(const std::string& url) {
  // The unique_ptr frees the handle through curl_url_cleanup on every return. A null handle from
  // curl_url counts as not a web address.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return false;
  char* scheme = nullptr;
  // On success curl allocates scheme, and it is released with curl_free once the comparison is
  // done.
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return false;
  std::string_view name(scheme);
  bool web = name == "http" || name == "https";
  curl_free(scheme);
  return web;
}

// Returns a copy of the member, or null for a non-object answer or a missing key. A missing code
// or expiresIn therefore still reaches the page, as null.
json member_or_null(const json& answer, std::string_view key) {
  if (!answer.is_object()) return nullptr;
  auto it = answer.find(key);
  return it == answer.end() ? json(nullptr) : *it;
}

// Drops the pending link, but only when it is still the one that was polled:
// a link started again meanwhile keeps its newer token.
void drop_pending_link(AppState& state, const std::string& polled) {
  std::lock_guard lock(state.pending_link_mutex);
  // An empty optional never equals a token, so a link that was already dropped stays dropped.
  if (state.pending_link == polled) state.pending_link.reset();
}

}  // namespace

std::expected<ApiClient, std::string> anonymous_client(AppState& state,
                                                       const ApiClientOptions& options) {
  // The token and alias are empty because these are the actions whose credential is none.
  return ApiClient::create(configured_server(state), "", "", options);
}

std::expected<ApiClient, std::string> account_client(AppState& state,
                                                     const ApiClientOptions& options) {
  // The whole config is copied under the lock, so the checks and the create call below all work on
  // one snapshot.
  AppConfig config;
  {
    std::lock_guard lock(state.config_mutex);
    config = state.config;
  }
  // An account linked on a different server counts as not linked, so changing the server requires
  // a new link.
  if (!config.account || config.account->server != config.server)
    return std::unexpected(std::string(kNotLinked));
  // The token is read from the credential store after the config lock has been released.
  auto token = read_device_token(state.credentials);
  if (!token) return std::unexpected(std::string(kNotLinked));
  return ApiClient::create(config.server, std::move(*token), config.account->alias, options);
}

std::expected<json, std::string> link_start(UrlOpener& opener, AppState& state,
                                            const ApiClientOptions& options) {
  auto client = anonymous_client(state, options);
  if (!client) return std::unexpected(client.error());

  auto answer = client->call(bus::kDeviceStart, bus::device_start(computer_label()));
  if (!answer) return std::unexpected(answer.error().display());
  json poll_token = member_or_null(*answer, "pollToken");
  // When pollToken is not a text, nothing is stored, and any earlier pending token stays as it
  // was.
  if (!poll_token.is_string()) return std::unexpected(std::string(kUnexpected));
  {
    std::lock_guard lock(state.pending_link_mutex);
    // This replaces any earlier token. A poll still running for the old token cannot drop the new
    // one, because drop_pending_link compares tokens first.
    state.pending_link = poll_token.get<std::string>();
  }

  // The URL is returned even when it is not opened, so the page can still show it.
  std::string url = approval_url(configured_server(state), *answer);
  if (is_web_address(url)) opener.open_url(url);  // a failure to open is not an error

  return json{{"code", member_or_null(*answer, "code")},
              {"expiresIn", member_or_null(*answer, "expiresIn")},
              {"url", url}};
}

std::expected<json, std::string> link_poll(AppState& state, const ApiClientOptions& options) {
  std::optional<std::string> poll_token;
  {
    std::lock_guard lock(state.pending_link_mutex);
    // The token is copied out so that no lock is held during the bus call.
    poll_token = state.pending_link;
  }
  if (!poll_token) return std::unexpected(std::string(kNoLink));

  auto client = anonymous_client(state, options);
  if (!client) return std::unexpected(client.error());

  auto answer = client->call(bus::kDevicePoll, bus::device_poll(*poll_token));
  if (!answer) {
    // 410: the service forgot this link (expired or already used).
    if (answer.error().status == 410) drop_pending_link(state, *poll_token);
    return std::unexpected(answer.error().display());
  }

  json status = member_or_null(*answer, "status");
  // The comparison is true only when status is the text "denied". A missing status reads as null.
  if (status == "denied") {
    drop_pending_link(state, *poll_token);
    return json{{"status", "denied"}};
  }
  // Any other status, or none at all, counts as pending and keeps the token for the next poll.
  if (status != "approved") return json{{"status", "pending"}};

  // The link ends here whatever happens below.
  drop_pending_link(state, *poll_token);
  // When storing the token fails, the function returns before the account is set, so
  // account_client keeps reporting that this computer is not linked.
  if (auto stored = store_device_token(state.credentials, json_str(*answer, "token")); !stored)
    return std::unexpected(stored.error());

  json user = member_or_null(*answer, "user");
  {
    std::lock_guard lock(state.config_mutex);
    // Missing user members read as empty texts. server records where the link was made, and
    // account_client later compares it with the configured server.
    state.config.account = Account{
        .alias = json_str(user, "alias"),
        .name = json_str(user, "name"),
        .email = json_str(user, "email"),
        .role = json_str(user, "role"),
        .deviceId = json_str(*answer, "deviceId"),
        .server = state.config.server,
    };
  }
  // The account is already set in memory at this point, and it stays set even if the save returns
  // an error.
  if (auto saved = save_config(state, SaveOrigin::page); !saved)
    return std::unexpected(saved.error());
  return json{{"status", "approved"}};
}

std::expected<ConfigView, std::string> unlink(AppState& state, const ApiClientOptions& options) {
  // Revocation needs the account client. Without a link it is skipped, and the local cleanup below
  // still runs.
  if (auto client = account_client(state, options)) {
    (void)client->call(bus::kDeviceRevoke, json::object());  // outcome ignored
  }
  // The stored secret is deleted whether revocation succeeded, failed or was skipped. The result
  // of delete_secret is not examined.
  delete_secret(state.credentials, kAccountUser);
  {
    std::lock_guard lock(state.config_mutex);
    state.config.account.reset();
  }
  if (auto saved = save_config(state, SaveOrigin::page); !saved)
    return std::unexpected(saved.error());
  // Returns the configuration view as it stands after the save.
  return config_view(state);
}

}  // namespace tw
