// The lines a child writes on its standard output, as they come (its error
// stream is read and dropped).
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/process.h"

namespace tw::test {

class OutputLines {
 public:
  explicit OutputLines(ChildProcess& child);

  // The rest of the first line that begins with `prefix`; none when the stream
  // ended without one.
  std::optional<std::string> await(const std::string& prefix);

  // The same read as a number; -1 without one.
  pid_t await_pid(const std::string& prefix);

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::string text;
    bool ended = false;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace tw::test
