/*
 * Records each URL under a mutex and always reports success; calls() hands back a copy.
 */
#include "recording_opener.h"

namespace tw::test {

bool RecordingOpener::open_url(const std::string& url) {
  std::lock_guard lock(mutex_);
  calls_.push_back(url);
  return true;
}

std::vector<std::string> RecordingOpener::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace tw::test
