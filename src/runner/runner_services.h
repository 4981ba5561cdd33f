// The runner's handle on the application: everything a runner, its supervisor,
// the registry and the wake watcher reach beyond their own arguments.
#pragma once

#include "api/api_client.h"
#include "config/app_state.h"
#include "runner/runner_events.h"
#include "util/clock.h"
#include "util/stop_signal.h"
#include "web/web_access.h"

namespace tw {

struct RunnerServices {
  AppState& state;
  RunnerEvents& events;
  Clock& clock;
  // The application's shutdown token: fires once at exit and ends every bus
  // call, provider run and wait in flight.
  StopSignal shutdown;
  const WebAccess& web;
  // Options of every bus client the runners make (tests shorten the time-out);
  // `abort` should be the shutdown token.
  ApiClientOptions api;
};

}  // namespace tw
