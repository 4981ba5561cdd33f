#include "runner/runner_context.h"

#include "api/bus_actions.h"
#include "util/json.h"
#include "util/utf8.h"

namespace tw {

// The service keeps only a short note; the window always gets the whole one.
constexpr std::size_t kActivityNoteChars = 200;

void Runner::log(LogLevel level, std::string line) const {
  emit_runner_log(app.events, RunnerLogEvent{alias, std::move(line), level});
}

void Runner::report_status(RunnerState state, std::string note) const {
  emit_runner_status(app.events, RunnerStatusEvent{alias, state, std::move(note)});
}

void report_activity(const Runner& runner, RunnerState state,
                     const std::optional<std::string>& conversation, std::string_view note) {
  json report = json::object();
  report["state"] = std::string(runner_state_text(state));
  if (conversation) report["conversation"] = *conversation;
  // Notes may carry an agent's error output, which is not always UTF-8.
  if (!note.empty()) report["note"] = take_chars(utf8_lossy(note), kActivityNoteChars);
  // Reporting is fire-and-forget: whatever the service answers changes nothing.
  (void)runner.client.call(bus::kActivity, report);
  runner.report_status(state, std::string(note));
}

}  // namespace tw
