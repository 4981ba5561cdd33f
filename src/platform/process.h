// Child processes started from an argument list (never through a shell), each
// in its own session and process group, with no terminal and with its three
// standard streams on pipes. Nothing else of this process is inherited.
//
// A child is killed (SIGKILL) when the thread that started it ends, and so
// when this program ends, however it ends: start a child from a thread that
// waits for it, as a run does with its agent.
//
// kill_tree() ends the child with every process it started, found through
// /proc (see process_tree.h): its group, its descendants, and whatever holds
// its output pipes or carries its run marker. The child is reaped only after
// that, so its id (also its group id) cannot be reused while we may still
// signal it. Only the child is ever reaped here.
//
// A child is ended in one of two ways, and its exit code says which: finish()
// lets it end by itself within a bound the caller gives (its own code, even
// when it closed its streams long before it exited), end_now() kills it (128 +
// SIGKILL unless it had already exited).
#pragma once

#include <sys/types.h>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process_tree.h"
#include "util/clock.h"
#include "util/stop_signal.h"

namespace tw {

// Ignores SIGPIPE in the whole process, so that writing to a pipe whose reader
// has gone fails with EPIPE instead of ending the program. Idempotent.
void ignore_sigpipe();

// One change to the child's environment: a value sets the variable, no value
// removes it. Everything else is inherited from this process.
struct EnvChange {
  std::string name;
  std::optional<std::string> value;
};

// The first executable regular file called exactly `name` in the folders of
// this process's PATH, in their order. Only absolute folders count: an empty
// or relative entry would make the search depend on the current folder.
std::optional<std::string> search_path(std::string_view name);

struct ProcessSpec {
  // An absolute or relative path (relative to this process's current folder),
  // or a bare name looked up with search_path().
  std::string program;
  // The arguments after the program name, each passed as one argument.
  std::vector<std::string> args;
  // The child's working folder; empty keeps this process's.
  std::string working_dir;
  std::vector<EnvChange> env_changes;
};

// Which output stream of the child.
enum class ChildStream { out, err };

class ChildProcess {
 public:
  // Starts the child on the calling thread, which must outlive it. The error is
  // the system's description of why it could not be started (missing
  // program, missing working folder, no permission...).
  static std::expected<ChildProcess, std::string> start(const ProcessSpec& spec);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Same as end_now(): a child still running when its owner lets go is killed
  // at once.
  ~ChildProcess();

  pid_t pid() const;

  // Writes `input` to the child's standard input from a background thread and
  // then closes it, so a child that writes before it reads cannot stall us.
  // A child that exits or closes its input early ends the writing quietly.
  // Call at most once.
  void write_input(std::string input);

  // Reads one output stream from a background thread, passing each chunk as it
  // arrives to `on_data`, then calls `on_end` once at the end of the stream, on
  // a read error or when the I/O is cancelled. Call at most once per stream.
  // The callbacks run on that thread; exceptions they throw end the reading.
  void read_stream(ChildStream stream, std::function<void(std::string_view)> on_data,
                   std::function<void()> on_end);

  // Fires once the child has exited. The child stays unreaped until finish()
  // or end_now().
  StopSignal exited() const;
  // The error text when waiting for the child failed (exited() fires then too).
  std::optional<std::string> wait_error() const;

  // Kills the child and every process of its run with SIGKILL: first all are
  // stopped, then killed (see kill_run_processes). Safe at any time and more
  // than once; does nothing once the child was reaped.
  void kill_tree();

  // Makes every background thread end instead of waiting for the end of its
  // pipe: readers first take what is already in the pipe (up to 4 MiB), the
  // writer drops what it has not written. Used when a process that the tree
  // kill could not find keeps a pipe open.
  void cancel_io();

  // Lets the child end by itself, then ends its run: waits for the child's
  // own exit until `deadline` passes on `clock` or `stop` fires (not at all
  // once kill_tree() was called); then kills what is left of the run (the
  // child too, when the wait ended first), reaps the child, cancels the I/O,
  // waits for every background thread, and gives the exit code: the child's
  // own, or 128 + the signal that ended it. The end of both streams does not
  // mean the child has exited (a program may close them well before it
  // exits), so a child that ends by itself within the bound always gives its
  // own code. Keep both streams read meanwhile: a child blocked on a full pipe
  // cannot end. The streams' on_end callbacks have all run when it returns.
  // Further calls, and end_now(), give the same answer.
  std::expected<int, std::string> finish(Clock& clock, Clock::time_point deadline,
                                         const StopSignal& stop = {});

  // Ends the child at once with its whole run, as dropping it does, and gives
  // its exit code as finish() does: 128 + SIGKILL unless it had exited by
  // itself before. Further calls, and finish(), give the same answer.
  std::expected<int, std::string> end_now();

 private:
  struct State;
  explicit ChildProcess(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tw
