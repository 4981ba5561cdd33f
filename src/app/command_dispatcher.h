// The 14 commands the pages call by name with named (camelCase) arguments.
// The desktop host and the pages' test harness hand every call to one
// CommandDispatcher; each call is answered exactly once through its reply
// callback, from the command thread or from the command's own task, never
// from the caller's thread except for an unknown name. The host carries the
// answer back to its main loop.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "api/api_client.h"
#include "app/autostart_progress.h"
#include "app/command_runner.h"
#include "config/app_state.h"
#include "platform/url_opener.h"
#include "runner/registry.h"
#include "util/json.h"

namespace tw {

// The answer of one call.
struct CommandOutcome {
  bool ok = false;
  // ok: the answer as compact JSON text. Otherwise the error text, shown to
  // the user as it is (the page's promise is rejected with it).
  std::string text;

  static CommandOutcome answer(std::string json_text) { return {true, std::move(json_text)}; }
  static CommandOutcome refusal(std::string message) { return {false, std::move(message)}; }
};

using CommandReply = std::function<void(CommandOutcome)>;

// Everything the bodies reach beyond their arguments.
struct CommandContext {
  AppState& state;
  AgentRegistry& registry;
  // Opens the approval page of a device link; the host's opener checks the
  // address and opens it on its main loop.
  UrlOpener& opener;
  // Options of every bus client the commands make; `abort` should be the
  // application's shutdown token.
  ApiClientOptions api{};
  // Looks for an app-store install of Codex (find_codex, detect_providers).
  std::function<std::optional<std::string>()> store_codex{};  // empty: find_store_codex
  // The start-up's autostart, which save_agent, remove_agent, start_runner,
  // stop_runner and connect_agent wait for when it has not reached their
  // agent yet (the synchronous ones held aside, not on the command thread);
  // null when there is none to wait for.
  AutostartProgress* autostart = nullptr;
};

// The 14 names, exactly as the pages send them.
std::span<const std::string_view> command_names();
// Whether `name` is one of them (exact, case-sensitive).
bool is_command(std::string_view name);
// Whether the command runs as a task of its own (it waits on the network or
// on a probe) rather than in order on the command thread.
bool is_async_command(std::string_view name);

// The refusal of a name that is no command.
std::string unknown_command_text(std::string_view name);

class CommandDispatcher {
 public:
  CommandDispatcher(CommandContext context, CommandRunner& runner);

  // Takes one call. An unknown name is refused at once (the reply is called
  // on this thread) and answers false. A known name answers true at once: a
  // synchronous command is queued on the command thread, an asynchronous one
  // starts a task there; either reads `arguments` in the command's order (the
  // first unreadable one refuses the call, naming command and key, and the
  // body does not run), runs the body and replies. A synchronous command for
  // an agent the autostart has not reached yet is held aside, behind the
  // earlier ones for that agent, and runs on the command thread once the
  // autostart is done with it; the calls after it run meanwhile. A call still
  // queued or held when the runner shuts down is dropped unanswered: the
  // window is gone by then.
  bool dispatch(std::string_view name, json arguments, CommandReply reply);

  // Runs a call on the calling thread and answers its outcome: what the
  // command thread or task does for `dispatch`. Tests and the harness use it.
  CommandOutcome run(std::string_view name, const json& arguments);

 private:
  CommandContext context_;
  CommandRunner& runner_;
};

}  // namespace tw
