// A moment written as the service writes its times: the UTC date and time to
// the second, "2026-12-13T07:03:09Z".
#pragma once

#include <chrono>
#include <string>

namespace tw {

// The fraction of a second is dropped; a moment before 1970 counts as the
// start of 1970, as the log store's stamps do.
std::string utc_time_text(std::chrono::system_clock::time_point moment);

}  // namespace tw
