/*
 * Keeps the console flag in one atomic boolean that only the single run of settle_console can set.
 */
#include "platform/console.h"

#include <unistd.h>

#include <atomic>
#include <mutex>

namespace tw {

namespace {
std::atomic<bool> available{false};
}

void settle_console() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::isatty(STDERR_FILENO) == 1) available.store(true);
  });
}

bool console_available() {
  return available.load();
}

}  // namespace tw
