// The runners' event sink, and the word that the settings changed. Each event
// is written to JSON once; a log line goes first to the in-process listeners
// (the log store), synchronously on the emitting thread, then to the page; a
// status and a settings change go to the page only. The page
// gets the payload as data: the host hands the JSON text to a fixed function
// of the page as an argument and never splices it into script text (log lines
// carry agents' and the service's text, and the page can call every command).
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runner/runner_events.h"
#include "util/clock.h"

namespace tw {

inline constexpr std::string_view kRunnerLogEvent = "runner-log";
inline constexpr std::string_view kRunnerStatusEvent = "runner-status";
// The settings changed other than by the page's own commands (the control
// endpoint, anything else in the core): the page reads them again.
inline constexpr std::string_view kConfigChangedEvent = "config-changed";

// Where the page side of the events goes. The desktop host posts each one to
// its main loop; tests record them.
class PageEvents {
 public:
  virtual ~PageEvents() = default;
  // `event` is "runner-log", "runner-status" or "config-changed"; `payload`
  // a compact JSON object in valid UTF-8 whose "<", ">", "&", U+2028 and
  // U+2029 are written as \u escapes, so it stays inert even inside a script
  // element. Called from any thread; must not block.
  virtual void emit(std::string_view event, std::string payload) noexcept = 0;
};

// A JSON text with every "<", ">", "&", U+2028 and U+2029 written as a \u
// escape. These can only stand inside JSON strings, so the value is unchanged.
std::string script_safe_json(std::string_view json_text);

class EventHub final : public RunnerEvents {
 public:
  // Receives the serialised "runner-log" payload ({"alias","line","level","at"}).
  using LogListener = std::function<void(std::string_view payload)>;

  // Each log line is stamped with the time `clock` reads as it is said ("at":
  // UTC to the second), so the log store and a page that hears the line later
  // tell the same time. The listeners are fixed before any runner can emit.
  explicit EventHub(Clock& clock, std::vector<LogListener> log_listeners = {});

  // Sends the page side of later events to `page` (nothing before; events
  // meanwhile reach only the listeners). Pass nullptr when the window goes.
  void attach_page(PageEvents* page);

  void runner_log(const RunnerLogEvent& event) noexcept override;
  void runner_status(const RunnerStatusEvent& event) noexcept override;
  // "config-changed" to the page, with an empty object: the page reads the
  // configuration view for what changed, so nothing of it (an agent's key
  // above all) travels with the event. Called for the saves that the page's
  // own commands do not answer for (SaveOrigin), with no lock of the
  // settings held.
  void config_changed() noexcept;

 private:
  Clock& clock_;
  const std::vector<LogListener> log_listeners_;
  // Held across one whole delivery, so events leave in the order of the calls
  // and a detached page is never called again.
  std::mutex mutex_;
  PageEvents* page_ = nullptr;
};

}  // namespace tw
