// Ending every process of a child's run, not only its process group.
//
// Programs that agents start leave the group: a login shell or a file search
// run under a new session id, and once the child exits its children are
// reparented at once. So the run's processes are found in /proc by what ties
// them to the run: a parent among them, one of the run's pipes held open, or
// the run's marker in their environment. Nothing else is ever signalled, and
// nothing but the child itself is reaped here.
//
// The marker also names the program instance that started the run, with its
// PID namespace and the machine's boot, so that what a run left behind when
// its program was killed is found and ended at the program's next start, and
// nothing that only looks orphaned from another namespace is.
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
// as the machine runs, however process ids are reused, but only within one
// PID namespace.
struct ProgramInstance {
  pid_t pid = 0;
  unsigned long long start = 0;
  bool operator==(const ProgramInstance&) const = default;
};

// Where a process id and a start time mean something: one PID namespace (the
// inode of /proc/self/ns/pid) during one boot of the machine (the kernel's
// boot id, as its 32 hexadecimal digits).
struct ProcessSpace {
  unsigned long long pid_namespace = 0;
  std::string boot_id;
  bool operator==(const ProcessSpace&) const = default;
};

// The program instance that started a run, and where it ran.
struct RunOwner {
  ProcessSpace space;
  ProgramInstance instance;
  bool operator==(const RunOwner&) const = default;
};

// The instance `pid` names while that process runs; none once it has ended
// (a zombie has ended) or when /proc does not tell.
std::optional<ProgramInstance> running_instance(pid_t pid);

// Drops a run marker this process was started with (from a terminal that an
// agent of another instance opened, say), which is not its own: from its
// environment, so that nothing it starts inherits it, and blotted out where
// /proc shows the environment it was started with, so that no sweep of any
// instance takes it for a leftover (a marker that cannot be read is left
// alone). Call first thing in main, before any thread starts.
void forget_inherited_run_marker();

// This process as the owner of its runs; none when /proc does not tell, or
// when the /proc mounted here is another PID namespace's (as after
// `unshare --pid` without a /proc of its own), whose ids are not ours.
std::optional<RunOwner> this_run_owner();

// A new run marker's value: "{namespace}-{boot id}-{pid}-{start}-" of the
// owner followed by 128 random bits in hexadecimal, or the random part alone
// when the owner is not known (no sweep ever ends such a run).
std::string new_run_marker_value(const std::optional<RunOwner>& owner);

// The owner a marker's value names; none for any other text (a marker of an
// older version, without its namespace and boot, among them).
std::optional<RunOwner> run_marker_owner(std::string_view value);

// How the marker values of every run of `space`, or of `owner`, begin.
std::string run_marker_prefix(const ProcessSpace& space);
std::string run_marker_prefix(const RunOwner& owner);

// Which processes a sweep judges: those whose every run marker begins with
// one of these texts. The program gives its own namespace and boot; a test
// gives only instances it made up itself, so that it never ends what other
// runs on a shared machine left. Empty: nothing is judged.
struct SweepScope {
  std::vector<std::string> marker_prefixes;
};

// The scope of the program's start: every run of this process's namespace
// and boot; empty when they cannot be told.
SweepScope this_space_sweep_scope();

// At start-up: ends every process in `scope` whose run markers all name an
// instance of this namespace and boot that no longer runs, the way a run is
// ended (all found are stopped, searching again until no new one shows, then
// killed). Never signalled: a process without our marker, or with one that
// cannot be parsed, that comes from another namespace or boot, or that names
// a running instance; and this process, what started it (its parents up to
// init, as they were before the sweep) and everything below it, whatever they
// carry. Gives how many processes it ended.
int sweep_orphaned_runs(const SweepScope& scope);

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
// of another run being started holds its pipes for a moment). A process that
// started before the child is passed over unread: it cannot descend from the
// child, and could hold the run's pipes or carry its marker only if they were
// handed to it on purpose (a descriptor sent over a socket, a marker put in
// the environment of a later exec). Without a /proc of this namespace only
// the child's group is ended.
void kill_run_processes(const RunTraces& traces);

}  // namespace tw
