// What a running agent tells the window and the log store: one log line at a
// time ("runner-log") and its current state with a short note
// ("runner-status"). The shell supplies the sink; the runner, the supervisor
// and the wake watcher report through it from their own threads.
#pragma once

#include <string>
#include <string_view>

namespace tw {

// Shared by the "activity" bus action and the "runner-status" event.
enum class RunnerState { idle, thinking, replying, passed, error, offline };

// "idle", "thinking", "replying", "passed", "error" or "offline".
std::string_view runner_state_text(RunnerState state);

// The kind of a log line; the mark that opens the line tells the same.
enum class LogLevel { info, ok, error, think, msg };

// "info", "ok", "error", "think" or "msg".
std::string_view log_level_text(LogLevel level);

struct RunnerLogEvent {
  std::string alias;
  std::string line;  // complete, without a trailing line break
  LogLevel level = LogLevel::info;
};

struct RunnerStatusEvent {
  std::string alias;
  RunnerState state = RunnerState::idle;
  std::string note;  // may be empty; never cut
};

// The events' JSON payloads, members in declaration order ({"alias","line",
// "level"} and {"alias","state","note"}); invalid UTF-8 is replaced, never thrown.
// A log line's payload ends with "at", the time it was said, when `at` is given
// (the sink stamps it).
std::string runner_log_payload(const RunnerLogEvent& event, std::string_view at = {});
std::string runner_status_payload(const RunnerStatusEvent& event);

// The sink the shell supplies: in-process listeners first (the log store),
// then the pages. Callable from any thread; must not throw or wait on I/O;
// events leave in the order the calls are made.
class RunnerEvents {
 public:
  virtual ~RunnerEvents() = default;
  virtual void runner_log(const RunnerLogEvent& event) noexcept = 0;
  virtual void runner_status(const RunnerStatusEvent& event) noexcept = 0;
};

// Emits one "runner-log" event; a failure to deliver is dropped.
void emit_runner_log(RunnerEvents& events, RunnerLogEvent event) noexcept;
// Emits one "runner-status" event; a failure to deliver is dropped.
void emit_runner_status(RunnerEvents& events, RunnerStatusEvent event) noexcept;
// A runner that cannot start: the error line "✖ " + message in its log, then
// an "error" status with the message; nothing is sent to the service. The
// line keeps the reason where the person looks for it (the live log and the
// control endpoint's "registro") once the status has moved on to stopped.
void report_start_failure(RunnerEvents& events, std::string_view alias,
                          std::string_view message) noexcept;

}  // namespace tw
