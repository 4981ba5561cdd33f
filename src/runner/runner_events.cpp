#include "runner/runner_events.h"

#include <nlohmann/json.hpp>

namespace tw {

std::string_view runner_state_text(RunnerState state) {
  switch (state) {
    case RunnerState::idle: return "idle";
    case RunnerState::thinking: return "thinking";
    case RunnerState::replying: return "replying";
    case RunnerState::passed: return "passed";
    case RunnerState::error: return "error";
    case RunnerState::offline: return "offline";
  }
  return "error";
}

std::string_view log_level_text(LogLevel level) {
  switch (level) {
    case LogLevel::info: return "info";
    case LogLevel::ok: return "ok";
    case LogLevel::error: return "error";
    case LogLevel::think: return "think";
    case LogLevel::msg: return "msg";
  }
  return "info";
}

namespace {

std::string dump_ordered(const nlohmann::ordered_json& object) {
  // Lines carry agents' and the service's text: a stray byte must not throw.
  return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string runner_log_payload(const RunnerLogEvent& event, std::string_view at) {
  nlohmann::ordered_json object;
  object["alias"] = event.alias;
  object["line"] = event.line;
  object["level"] = std::string(log_level_text(event.level));
  if (!at.empty()) object["at"] = std::string(at);
  return dump_ordered(object);
}

std::string runner_status_payload(const RunnerStatusEvent& event) {
  nlohmann::ordered_json object;
  object["alias"] = event.alias;
  object["state"] = std::string(runner_state_text(event.state));
  object["note"] = event.note;
  return dump_ordered(object);
}

void emit_runner_log(RunnerEvents& events, RunnerLogEvent event) noexcept {
  events.runner_log(event);
}

void emit_runner_status(RunnerEvents& events, RunnerStatusEvent event) noexcept {
  events.runner_status(event);
}

void report_start_failure(RunnerEvents& events, std::string_view alias,
                          std::string_view message) noexcept {
  try {
    events.runner_log(
        RunnerLogEvent{std::string(alias), "✖ " + std::string(message), LogLevel::error});
    events.runner_status(
        RunnerStatusEvent{std::string(alias), RunnerState::error, std::string(message)});
  } catch (...) {
    // Building the events can only fail for lack of memory; the report is dropped.
  }
}

}  // namespace tw
