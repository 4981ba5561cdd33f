// One accepted control connection: read one request within the read limit,
// check it, run its action, write one answer within the write limit, close.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "control/control_actions.h"
#include "platform/file_descriptor.h"
#include "util/clock.h"

namespace tw {

struct ConnectionSettings {
  ControlContext& actions;
  Clock& clock;
  std::string token;
  std::uint16_t port = 0;
  // Becomes readable when the server stops: every wait on the peer ends then.
  int wake_fd = -1;
  std::chrono::milliseconds read_limit{10'000};
  std::chrono::milliseconds write_limit{10'000};
};

// Serves the request on `socket` (non-blocking) and closes it. Never throws:
// any failure just ends the connection.
void serve_connection(FileDescriptor socket, const ConnectionSettings& settings) noexcept;

}  // namespace tw
