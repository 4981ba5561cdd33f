// The whole program behind the window: the desktop application with the
// program's setup, its commands, its events and its end. The program's entry
// runs it with the front-end files compiled in; the window's smoke test runs
// the same host with a fixture page and a few commands of its own.
#pragma once

#include <functional>
#include <string_view>

#include "app/command_dispatcher.h"
#include "desktop/app_scheme.h"
#include "runner/runner_events.h"
#include "util/json.h"

namespace tw {

// A command a test build answers before the program's own: true when it took
// the call (and will reply); `events` is the runners' event sink.
using ExtraCommands = std::function<bool(std::string_view name, const json& args,
                                         const CommandReply& reply, RunnerEvents& events)>;

struct ProgramOptions {
  FileServer serve;
  ExtraCommands extra_commands;  // empty in the program
};

[[noreturn]] void run_program(const char* argv0, ProgramOptions options);

}  // namespace tw
