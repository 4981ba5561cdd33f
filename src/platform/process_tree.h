// Ending every process of a child's run, not only its process group.
//
// Programs that agents start leave the group: a login shell or a file search
// run under a new session id, and once the child exits its children are
// reparented at once. So the run's processes are found in /proc by what ties
// them to the run: a parent among them, one of the run's pipes held open, or
// the run's marker in their environment. Nothing else is ever signalled, and
// nothing but the child itself is reaped here.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tw {

// What ties a process to one run.
struct RunTraces {
  // The child that was started. It must still be unreaped, so that its id
  // (also its group id) names nobody else while it is signalled.
  pid_t child = -1;
  // Inodes of pipes that only the run holds ("pipe:[inode]" in /proc/PID/fd).
  // The caller keeps an end of each open, so no other pipe can take the number.
  std::vector<ino_t> pipes;
  // The "NAME=value" entry set in the child's environment, unique to the run.
  std::string marker;
};

// Stops the child's group, then searches /proc again and again (a bounded
// number of rounds) for processes of the run, stopping each one found so it
// can neither fork nor leave before the next search, until a search finds
// none new. Then kills the process group of each one found, and each one.
// Never signals this process, its own group or its other children (a child
// of another run being started holds its pipes for a moment).
void kill_run_processes(const RunTraces& traces);

}  // namespace tw
