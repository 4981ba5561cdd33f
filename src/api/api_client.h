// The client of the orchestration service's bus: every exchange with the
// service is one POST of an action to "{server}/api/bus". A client carries the
// credential and the sender alias of one caller and turns every outcome into
// the service's JSON answer or an ApiError.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/stop_signal.h"

namespace tw {

// A failed bus call: the Spanish sentence of the program or the service's own
// error text, and the HTTP status of the answer (0 when no answer came).
struct ApiError {
  std::string message;
  std::uint16_t status = 0;

  // "{message} (HTTP {status})", or the message alone when the status is 0.
  std::string display() const;
};

// A bus call's answer with the 2xx status it came with. An empty body (the
// service's null) comes with 200 or 204 alike; a reader that cannot use it
// says which status brought it.
struct BusAnswer {
  json body;
  std::uint16_t status = 200;
};

// What only tests change: production always uses the defaults.
struct ApiClientOptions {
  // Whole request, connection and answer body included.
  std::chrono::milliseconds timeout{25'000};
  // Ends a call in flight when it fires (the application's shutdown), so
  // nothing waiting on the service holds up the exit.
  StopSignal abort{};
};

class ApiClient {
 public:
  // Checks and normalises the server URL (https, or http only on a local
  // host) and builds a client for it. `token` and `alias` are taken as given;
  // the error is the Spanish text shown to the user.
  static std::expected<ApiClient, std::string> create(std::string_view server, std::string token,
                                                      std::string alias,
                                                      ApiClientOptions options = {});

  // Sends one action and waits for the answer: the parsed JSON body on a 2xx
  // status (null when the body is empty), an ApiError otherwise. A 2xx body
  // that is not JSON, or that broke off, is an ApiError too: "Respuesta
  // inesperada del servidor." with that status. Blocks; call it without
  // holding any application lock.
  std::expected<json, ApiError> call(std::string_view action, const json& payload) const;
  // The same call, the answer handed back with its status.
  std::expected<BusAnswer, ApiError> call_answered(std::string_view action,
                                                   const json& payload) const;

  // The full URL every action is posted to.
  const std::string& endpoint() const { return endpoint_; }
  // The sender alias added to every request body.
  const std::string& alias() const { return alias_; }

 private:
  ApiClient(std::string endpoint, std::string token, std::string alias, ApiClientOptions options)
      : endpoint_(std::move(endpoint)),
        token_(std::move(token)),
        alias_(std::move(alias)),
        options_(options) {}

  std::string endpoint_;
  std::string token_;
  std::string alias_;
  ApiClientOptions options_;
};

// The compact JSON body of a bus request: a copy of `payload` when it is an
// object (an empty object otherwise) with "action" and "alias" set over any
// members of those names; keys in byte order at every level.
std::string bus_request_body(std::string_view action, std::string_view alias, const json& payload);

}  // namespace tw
