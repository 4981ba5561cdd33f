// What a child writes: its standard output's lines as they come (its error
// stream read and dropped), or both streams whole once they end.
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

// Everything a child writes on its two streams.
struct ChildOutput {
  std::string out;
  std::string err;
};

// Reads both streams of `child` until they end (every process holding them
// has closed them), and gives what came.
ChildOutput read_until_end(ChildProcess& child);

}  // namespace tw::test
