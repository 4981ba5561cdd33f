// What a run of a program killed outright leaves behind: a process that
// carries the run marker of a program instance that has ended, and that no
// longer descends from the test (it was handed to init, as orphans are), so a
// sweep started from the test may end it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_descriptor.h"
#include "platform/process.h"
#include "platform/process_tree.h"

namespace tw::test {

// Field `field` (counted from 1) of /proc/PID/stat as a number, for the
// fields after the state (4: the parent, 6: the session); -1 when gone.
pid_t stat_number(pid_t pid, int field);

// Whether the child exits within a real `limit` (it stays unreaped).
bool exits_within(ChildProcess& child, std::chrono::milliseconds limit);

// An instance of this namespace and boot that has ended: a process seen
// running, then killed and reaped.
RunOwner ended_instance();

// The environment entry of a new run marker of `owner` (or of no owner).
std::string run_marker_entry(const std::optional<RunOwner>& owner);

class LeftoverRun {
 public:
  // Starts one (a sleep of ten minutes, so that none outlives a failed test
  // for long) with a marker of `owner`, and returns once it runs.
  explicit LeftoverRun(const RunOwner& owner);
  // The same with its environment changed by `env_args`, the arguments env(1)
  // takes before a command ("-u", "NAME", "NAME=value"...). Without them it
  // would carry the marker of the run that starts it.
  explicit LeftoverRun(std::vector<std::string> env_args);
  LeftoverRun(LeftoverRun&&) = default;
  LeftoverRun& operator=(LeftoverRun&&) = default;
  // Kills it if it still runs.
  ~LeftoverRun();

  pid_t pid() const { return pid_; }
  // Whether it ends within a real `limit`.
  bool ends_within(std::chrono::milliseconds limit) const;

 private:
  pid_t pid_ = -1;
  FileDescriptor handle_;  // a pidfd: it is not our child
};

}  // namespace tw::test
