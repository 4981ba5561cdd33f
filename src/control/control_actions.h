// The ten actions a local bridge may ask of this computer through the control
// endpoint. They call the same operations as the window's commands and answer
// JSON values whose object keys are byte-sorted at every level.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_state.h"
#include "control/logs.h"
#include "control/request_checks.h"
#include "provider/detection.h"
#include "runner/registry.h"
#include "util/json.h"
#include "util/stop_signal.h"

namespace tw {

// Log lines "registro" answers when the request names no usable count.
inline constexpr std::size_t DEFAULT_LOG_LINES = 40;

// What the actions reach.
struct ControlContext {
  AppState& state;
  Logs& logs;
  AgentRegistry& registry;
  // The application's shutdown: ends an account call in flight.
  StopSignal shutdown{};
};

// Runs the action the body names: its answer, or the error text answered 400.
std::expected<json, std::string> run_action(ControlContext& context, const RequestBody& body);

// The request's "alias", trimmed and lower-cased, when it follows the alias
// rule; else "Indica el alias del agente.".
std::expected<std::string, std::string> alias_param(const json& body);

// "lineas" when it is a non-negative JSON integer, however large (0 read as 1,
// capped at LOG_LINES_PER_ALIAS); DEFAULT_LOG_LINES for anything else.
std::size_t log_line_count(const RequestBody& body);

// The installed providers as an array of objects.
json providers_json(const std::vector<DetectedProvider>& providers);

}  // namespace tw
