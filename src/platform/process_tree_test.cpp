#include "platform/process_tree.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file_descriptor.h"
#include "platform/process.h"
#include "support/fake_agents.h"

namespace tw {
namespace {

// The lines a child writes on its standard output, as they come.
class OutputLines {
 public:
  explicit OutputLines(ChildProcess& child) : shared_(std::make_shared<Shared>()) {
    child.read_stream(
        ChildStream::out,
        [shared = shared_](std::string_view data) {
          std::lock_guard lock(shared->mutex);
          shared->text.append(data);
          shared->changed.notify_all();
        },
        [shared = shared_] {
          std::lock_guard lock(shared->mutex);
          shared->ended = true;
          shared->changed.notify_all();
        });
    child.read_stream(ChildStream::err, [](std::string_view) {}, {});
  }

  // The rest of the first line that begins with `prefix`; none when the stream
  // ended without one.
  std::optional<std::string> await(const std::string& prefix) {
    std::unique_lock lock(shared_->mutex);
    for (;;) {
      std::size_t start = 0;
      for (std::size_t end; (end = shared_->text.find('\n', start)) != std::string::npos;
           start = end + 1) {
        std::string_view line(shared_->text.data() + start, end - start);
        if (line.starts_with(prefix)) return std::string(line.substr(prefix.size()));
      }
      if (shared_->ended) return std::nullopt;
      shared_->changed.wait(lock);
    }
  }

  pid_t await_pid(const std::string& prefix) {
    auto rest = await(prefix);
    return rest ? std::stoi(*rest) : -1;
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::string text;
    bool ended = false;
  };
  std::shared_ptr<Shared> shared_;
};

// A descriptor that becomes readable when the process ends (also one that is
// not our child).
FileDescriptor watch_end(pid_t pid) {
  return FileDescriptor(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

bool ends_within(const FileDescriptor& watch, std::chrono::milliseconds limit) {
  pollfd entry{watch.get(), POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&entry, 1, static_cast<int>(limit.count()));
  } while (ready < 0 && errno == EINTR);
  return ready == 1;
}

// The state letter of /proc/PID/stat ("R", "S", "T" for stopped...), 0 when gone.
char state_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

TEST(RunMarker, NamesItsOwnerAndNothingElseParses) {
  auto self = this_instance();
  ASSERT_TRUE(self);
  EXPECT_EQ(self->pid, ::getpid());
  std::string value = new_run_marker_value(self);
  EXPECT_EQ(run_marker_owner(value), self);
  EXPECT_NE(new_run_marker_value(self), value);
  std::string anonymous = new_run_marker_value(std::nullopt);
  EXPECT_EQ(anonymous.size(), 32u);
  EXPECT_EQ(run_marker_owner(anonymous), std::nullopt);

  const std::string hex(32, 'a');
  struct Case {
    std::string value;
    std::optional<ProgramInstance> owner;
  };
  const std::vector<Case> cases = {
      {"123-456-" + hex, ProgramInstance{123, 456}},
      {"123-0-" + hex, ProgramInstance{123, 0}},
      {hex, std::nullopt},
      {"0-456-" + hex, std::nullopt},
      {"-1-456-" + hex, std::nullopt},
      {"+123-456-" + hex, std::nullopt},
      {"12a-456-" + hex, std::nullopt},
      {"123--" + hex, std::nullopt},
      {"123-456-" + hex.substr(1), std::nullopt},
      {"123-456-" + std::string(32, 'A'), std::nullopt},
      {"123-456-" + hex + "-1", std::nullopt},
      {"99999999999-456-" + hex, std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(run_marker_owner(c.value), c.owner) << c.value;
}

TEST(RunMarker, EveryChildCarriesOneNamingThisProgram) {
  auto child = ChildProcess::start({"/bin/sh", {"-c", "echo \"marker $TAMBERLOWICK_RUN\""}, "", {}});
  ASSERT_TRUE(child) << child.error();
  OutputLines lines(*child);
  auto value = lines.await("marker ");
  ASSERT_TRUE(value);
  EXPECT_EQ(run_marker_owner(*value), this_instance());
  EXPECT_EQ(child->finish(), 0);
}

// The sweep at start-up ends a process only when its marker names a program
// instance that no longer runs.
TEST(SweepOrphanedRuns, EndsOnlyWhatAnEndedInstanceLeft) {
  auto self = this_instance();
  ASSERT_TRUE(self);
  // An instance that ended: a process seen running, then killed and reaped.
  std::optional<ProgramInstance> ended;
  {
    auto gone = ChildProcess::start({"/bin/sh", {"-c", "exec sleep 100000"}, "", {}});
    ASSERT_TRUE(gone);
    ended = running_instance(gone->pid());
    gone->kill_tree();
    gone->finish();
  }
  ASSERT_TRUE(ended);
  auto marker = [](const std::optional<ProgramInstance>& owner) {
    return std::string(kRunMarkerVariable) + "=" + new_run_marker_value(owner);
  };
  struct Case {
    std::string name;
    std::vector<std::string> env_args;  // what /usr/bin/env is given before the command
    bool swept;
  };
  const std::vector<Case> cases = {
      {"a run of an instance that ended", {marker(ended)}, true},
      {"a run of an instance whose id now names another process",
       {marker(ProgramInstance{self->pid, self->start + 1})}, true},
      {"a run of a running instance", {marker(self)}, false},
      {"a run whose marker names no instance", {marker(std::nullopt)}, false},
      {"a process without our marker", {"-u", kRunMarkerVariable}, false},
      {"a look-alike variable",
       {"-u", kRunMarkerVariable, "TAMBERLOWICK_RUNS=" + new_run_marker_value(ended)}, false},
      {"two markers, one of a running instance", {marker(ended), marker(self)}, false},
  };

  std::vector<ChildProcess> children;
  std::vector<pid_t> pids;
  for (const auto& c : cases) {
    // env replaces the marker that every child of ours gets.
    std::vector<std::string> args = c.env_args;
    args.insert(args.end(), {"/bin/sh", "-c", "echo ready; exec sleep 100000"});
    auto child = ChildProcess::start({"/usr/bin/env", args, "", {}});
    ASSERT_TRUE(child) << c.name << ": " << child.error();
    OutputLines lines(*child);
    ASSERT_TRUE(lines.await("ready")) << c.name;
    pids.push_back(child->pid());
    children.push_back(std::move(*child));
  }

  // Another test's start-up may sweep at the same time: only what becomes of
  // each process is checked, not who ended it.
  sweep_orphaned_runs();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    if (cases[i].swept) {
      EXPECT_TRUE(ends_within(watch_end(pids[i]), std::chrono::seconds(10)));
      EXPECT_EQ(children[i].finish(), 128 + SIGKILL);
    } else {
      EXPECT_FALSE(children[i].exited().should_stop());
      EXPECT_NE(state_of(pids[i]), 'T') << "stopped";
    }
  }
}

// The program killed outright, with no chance to clean up: its agent goes with
// it at once; what the agent started lives on until the program's next start
// sweeps it; a run of another program instance still running is left alone.
TEST(SweepOrphanedRuns, AProgramKilledMidRunLosesItsAgentAndLeavesOnlyWhatTheNextStartSweeps) {
  const std::string agent_script =
      "sleep 100000 & echo \"child $!\"\n"
      "setsid sh -c 'trap \"\" TERM HUP; exec sleep 100000' & echo \"setsid $!\"\n"
      "echo ready\n"
      "exec sleep 100000";
  auto program =
      ChildProcess::start({TAMBERLOWICK_PROGRAM_STAND_IN, {"/bin/sh", "-c", agent_script}, "", {}});
  ASSERT_TRUE(program) << program.error();
  OutputLines lines(*program);
  const pid_t agent = lines.await_pid("agent ");
  const pid_t child = lines.await_pid("child ");
  const pid_t setsid_grandchild = lines.await_pid("setsid ");
  ASSERT_TRUE(lines.await("ready"));
  ASSERT_GT(agent, 0);
  ASSERT_GT(child, 0);
  ASSERT_GT(setsid_grandchild, 0);
  FileDescriptor agent_end = watch_end(agent);
  ASSERT_TRUE(agent_end.valid());

  // A run of this test, a program instance that keeps running.
  auto other = ChildProcess::start(
      {"/bin/sh", {"-c", "setsid sleep 100000 & echo \"left $!\"; exec sleep 100000"}, "", {}});
  ASSERT_TRUE(other);
  OutputLines other_lines(*other);
  const pid_t others_left = other_lines.await_pid("left ");
  ASSERT_GT(others_left, 0);

  ASSERT_EQ(::kill(program->pid(), SIGKILL), 0);
  EXPECT_TRUE(ends_within(agent_end, std::chrono::seconds(1)));
  program->finish();

  sweep_orphaned_runs();
  EXPECT_TRUE(test::process_is_dead(child));
  EXPECT_TRUE(test::process_is_dead(setsid_grandchild));
  EXPECT_FALSE(test::process_is_dead_now(other->pid()));
  EXPECT_FALSE(test::process_is_dead_now(others_left));
  EXPECT_NE(state_of(others_left), 'T');
  other->kill_tree();
  other->finish();
}

}  // namespace
}  // namespace tw
