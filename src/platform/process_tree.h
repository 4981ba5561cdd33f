// Ending every process of a child's run, not only its process group.
//
// Programs that agents start leave the group: a login shell or a file search
// run under a new session id, and once the child exits its children are
// reparented at once. So the run's processes are found in /proc by what ties
// them to the run: a parent among them, one of the run's pipes held open, or
// the run's marker in their environment. Nothing else is ever signalled, and
// nothing but the child itself is reaped here.
//
// The marker also names the program instance that started the run, so that
// what a run left behind when its program was killed is found and ended at
// the program's next start.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

// Set in every child's environment to a value of its own run, so that the
// processes it leaves behind can be told apart from everyone else's.
inline constexpr const char* kRunMarkerVariable = "TAMBERLOWICK_RUN";

// One running program: its process id and its start time (field 22 of
// /proc/PID/stat, clock ticks since boot). Together they name it for as long
// as the machine runs, however process ids are reused.
struct ProgramInstance {
  pid_t pid = 0;
  unsigned long long start = 0;
  bool operator==(const ProgramInstance&) const = default;
};

// The instance `pid` names while that process runs; none once it has ended
// (a zombie has ended) or when /proc does not tell.
std::optional<ProgramInstance> running_instance(pid_t pid);

// This process; none when /proc does not tell its start time.
std::optional<ProgramInstance> this_instance();

// A new run marker's value: "{pid}-{start}-" of the owner followed by 128
// random bits in hexadecimal, or the random part alone when the owner is not
// known (no sweep ever ends such a run).
std::string new_run_marker_value(const std::optional<ProgramInstance>& owner);

// The owner a marker's value names; none for any other text.
std::optional<ProgramInstance> run_marker_owner(std::string_view value);

// At start-up: ends every process whose run marker names an instance that no
// longer runs, the way a run is ended (all found are stopped, searching again
// until no new one shows, then killed). A process without our marker, or whose
// marker names a running instance or no instance, is never signalled; nor is
// this process.
void sweep_orphaned_runs();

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
