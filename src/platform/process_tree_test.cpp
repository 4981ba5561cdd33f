#include "platform/process_tree.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file_descriptor.h"
#include "platform/process.h"
#include "support/fake_agents.h"
#include "support/leftover_run.h"
#include "support/output_lines.h"
#include "support/pid_namespace.h"

namespace tw {
namespace {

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

TEST(RunMarker, NamesItsOwnerWithItsNamespaceAndBootAndNothingElseParses) {
  auto self = this_run_owner();
  ASSERT_TRUE(self);
  EXPECT_EQ(self->instance.pid, ::getpid());
  struct stat pid_namespace {};
  ASSERT_EQ(::stat("/proc/self/ns/pid", &pid_namespace), 0);
  EXPECT_EQ(self->space.pid_namespace, pid_namespace.st_ino);
  std::ifstream boot_file("/proc/sys/kernel/random/boot_id");
  std::string boot_id;
  std::getline(boot_file, boot_id);
  std::erase(boot_id, '-');
  EXPECT_EQ(self->space.boot_id, boot_id);

  std::string value = new_run_marker_value(self);
  EXPECT_EQ(run_marker_owner(value), self);
  EXPECT_TRUE(value.starts_with(run_marker_prefix(*self)));
  EXPECT_TRUE(value.starts_with(run_marker_prefix(self->space)));
  EXPECT_NE(new_run_marker_value(self), value);
  std::string anonymous = new_run_marker_value(std::nullopt);
  EXPECT_EQ(anonymous.size(), 32u);
  EXPECT_EQ(run_marker_owner(anonymous), std::nullopt);

  const std::string hex(32, 'a');
  const std::string boot = "d90557b820564cb48dd46aa950836fc0";
  const std::string space = "4026531836-" + boot + "-";
  struct Case {
    std::string value;
    std::optional<RunOwner> owner;
  };
  const std::vector<Case> cases = {
      {space + "123-456-" + hex, RunOwner{{4026531836, boot}, {123, 456}}},
      {"1-" + boot + "-123-0-" + hex, RunOwner{{1, boot}, {123, 0}}},
      {hex, std::nullopt},
      // An older version's marker: no namespace, no boot.
      {"123-456-" + hex, std::nullopt},
      {"0-" + boot + "-123-456-" + hex, std::nullopt},
      {"4026531836-d90557b8-2056-4cb4-8dd4-6aa950836fc0-123-456-" + hex, std::nullopt},
      {"4026531836-" + boot.substr(1) + "-123-456-" + hex, std::nullopt},
      {"4026531836-D90557B820564CB48DD46AA950836FC0-123-456-" + hex, std::nullopt},
      {"-" + boot + "-123-456-" + hex, std::nullopt},
      {space + "0-456-" + hex, std::nullopt},
      {space + "-1-456-" + hex, std::nullopt},
      {space + "+123-456-" + hex, std::nullopt},
      {space + "12a-456-" + hex, std::nullopt},
      {space + "123--" + hex, std::nullopt},
      {space + "123-456-" + hex.substr(1), std::nullopt},
      {space + "123-456-" + std::string(32, 'A'), std::nullopt},
      {space + "123-456-" + hex + "-1", std::nullopt},
      {space + "99999999999-456-" + hex, std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(run_marker_owner(c.value), c.owner) << c.value;
}

TEST(RunMarker, EveryChildCarriesOneNamingThisProgram) {
  auto child =
      ChildProcess::start({"/bin/sh", {"-c", "echo \"marker $TAMBERLOWICK_RUN\""}, "", {}});
  ASSERT_TRUE(child) << child.error();
  test::OutputLines lines(*child);
  auto value = lines.await("marker ");
  ASSERT_TRUE(value);
  EXPECT_EQ(run_marker_owner(*value), this_run_owner());
  // Only a guard against a hang: the child exits at once by itself.
  EXPECT_EQ(child->finish(real_clock(), real_clock().now() + std::chrono::minutes(2)), 0);
}

// The sweep at start-up ends a process only when its marker names a program
// instance of this namespace and boot that no longer runs, and never one of
// its own descendants. Each case's marker is in the sweep's scope unless
// told; nothing else on the machine is.
TEST(SweepOrphanedRuns, EndsOnlyWhatAnEndedInstanceOfThisNamespaceAndBootLeft) {
  // Inside, a sweep from a program started beside the test cannot end what
  // the test means to be left alone.
  TW_TEST_IN_OWN_PID_NAMESPACE();
  auto self = this_run_owner();
  ASSERT_TRUE(self);
  const RunOwner ended = test::ended_instance();
  const RunOwner out_of_scope = test::ended_instance();
  const RunOwner reused{self->space, {self->instance.pid, self->instance.start + 1}};
  const RunOwner other_namespace{{self->space.pid_namespace + 1, self->space.boot_id},
                                 ended.instance};
  std::string other_boot_id = self->space.boot_id;
  other_boot_id[0] = other_boot_id[0] == '0' ? '1' : '0';
  const RunOwner other_boot{{self->space.pid_namespace, other_boot_id}, ended.instance};
  const std::string older_prefix =
      std::to_string(ended.instance.pid) + "-" + std::to_string(ended.instance.start) + "-";
  const std::string variable = std::string(kRunMarkerVariable) + "=";
  const SweepScope scope{{run_marker_prefix(ended), run_marker_prefix(reused),
                          run_marker_prefix(*self), run_marker_prefix(other_namespace),
                          run_marker_prefix(other_boot), older_prefix}};

  enum class Where { orphan, child, grandchild };
  struct Case {
    std::string name;
    std::vector<std::string> env_args;  // what /usr/bin/env is given before the command
    Where where;
    bool swept;
  };
  const std::vector<Case> cases = {
      {"a run of an instance that ended", {test::run_marker_entry(ended)}, Where::orphan, true},
      {"a run of an instance whose id now names another process",
       {test::run_marker_entry(reused)},
       Where::orphan,
       true},
      {"a run of a running instance", {test::run_marker_entry(self)}, Where::orphan, false},
      {"a run of another PID namespace",
       {test::run_marker_entry(other_namespace)},
       Where::orphan,
       false},
      {"a run of another boot", {test::run_marker_entry(other_boot)}, Where::orphan, false},
      {"an older version's marker",
       {variable + older_prefix + std::string(32, 'a')},
       Where::orphan,
       false},
      {"a marker that cannot be parsed",
       {variable + run_marker_prefix(ended) + "x"},
       Where::orphan,
       false},
      {"a run outside the scope", {test::run_marker_entry(out_of_scope)}, Where::orphan, false},
      {"a run whose marker names no instance",
       {test::run_marker_entry(std::nullopt)},
       Where::orphan,
       false},
      {"a process without our marker", {"-u", kRunMarkerVariable}, Where::orphan, false},
      {"a look-alike variable",
       {"-u", kRunMarkerVariable, "TAMBERLOWICK_RUNS=" + new_run_marker_value(ended)},
       Where::orphan,
       false},
      {"a child of this process", {test::run_marker_entry(ended)}, Where::child, false},
      {"a grandchild of this process", {test::run_marker_entry(ended)}, Where::grandchild, false},
  };

  std::vector<test::LeftoverRun> orphans;
  std::vector<ChildProcess> children;
  std::vector<pid_t> pids;
  std::vector<FileDescriptor> ends;
  for (const auto& c : cases) {
    if (c.where == Where::orphan) {
      orphans.emplace_back(c.env_args);
      pids.push_back(orphans.back().pid());
      ends.push_back(watch_end(pids.back()));
      continue;
    }
    // env replaces the marker that every child of ours gets.
    std::vector<std::string> args = c.env_args;
    args.insert(args.end(),
                {"/bin/sh", "-c",
                 c.where == Where::child ? "echo \"pid $$\"; exec sleep 100000"
                                         : "sleep 100000 & echo \"pid $!\"; exec sleep 100000"});
    auto child = ChildProcess::start({"/usr/bin/env", args, "", {}});
    ASSERT_TRUE(child) << c.name << ": " << child.error();
    test::OutputLines lines(*child);
    pids.push_back(lines.await_pid("pid "));
    ASSERT_GT(pids.back(), 0) << c.name;
    ends.push_back(watch_end(pids.back()));
    children.push_back(std::move(*child));
  }

  EXPECT_EQ(sweep_orphaned_runs(scope), 2);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_TRUE(ends[i].valid());
    if (cases[i].swept) {
      EXPECT_TRUE(ends_within(ends[i], std::chrono::seconds(10)));
    } else {
      EXPECT_FALSE(ends_within(ends[i], std::chrono::milliseconds(0)));
      EXPECT_NE(state_of(pids[i]), 'T') << "stopped";
    }
  }
  for (auto& child : children) {
    (void)child.end_now();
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
  test::OutputLines lines(*program);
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
  test::OutputLines other_lines(*other);
  const pid_t others_left = other_lines.await_pid("left ");
  ASSERT_GT(others_left, 0);

  auto self = this_run_owner();
  auto killed = running_instance(program->pid());
  ASSERT_TRUE(self);
  ASSERT_TRUE(killed);
  ASSERT_EQ(::kill(program->pid(), SIGKILL), 0);
  EXPECT_TRUE(ends_within(agent_end, std::chrono::seconds(1)));
  (void)program->end_now();

  sweep_orphaned_runs(
      {{run_marker_prefix(RunOwner{self->space, *killed}), run_marker_prefix(*self)}});
  EXPECT_TRUE(test::process_is_dead(child));
  EXPECT_TRUE(test::process_is_dead(setsid_grandchild));
  EXPECT_FALSE(test::process_is_dead_now(other->pid()));
  EXPECT_FALSE(test::process_is_dead_now(others_left));
  EXPECT_NE(state_of(others_left), 'T');
  (void)other->end_now();
}

// The contents of /proc/PID/environ: the environment a process was started
// with, as any sweep reads it.
std::string proc_environment(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A program started with the marker of an ended instance in its environment
// (from a terminal an agent of that instance opened) is not that instance's
// leftover, nor is anything it starts: another instance's start ends only
// the real leftover.
TEST(SweepOrphanedRuns, AProgramStartedWithAnEndedInstancesMarkerIsNotTakenForItsLeftover) {
  TW_TEST_IN_OWN_PID_NAMESPACE();
  const std::string marker = test::run_marker_entry(test::ended_instance());
  test::LeftoverRun leftover(std::vector<std::string>{marker});
  // env puts that marker in place of the one of the test's run.
  auto program = ChildProcess::start({"/usr/bin/env",
                                      {marker, TAMBERLOWICK_PROGRAM_STAND_IN, "/bin/sh", "-c",
                                       "echo \"marker $TAMBERLOWICK_RUN\"; exec sleep 100000"},
                                      "",
                                      {}});
  ASSERT_TRUE(program) << program.error();
  test::OutputLines lines(*program);
  const pid_t agent = lines.await_pid("agent ");
  auto agents_marker = lines.await("marker ");
  ASSERT_GT(agent, 0);
  ASSERT_TRUE(agents_marker);
  auto agents_owner = run_marker_owner(*agents_marker);
  ASSERT_TRUE(agents_owner);
  EXPECT_EQ(agents_owner->instance, running_instance(program->pid()));
  EXPECT_EQ(proc_environment(program->pid()).find(marker), std::string::npos);

  auto other = ChildProcess::start(
      {TAMBERLOWICK_PROGRAM_STAND_IN, {"--sweep", "/bin/sh", "-c", "exec sleep 100000"}, "", {}});
  ASSERT_TRUE(other) << other.error();
  test::OutputLines other_lines(*other);
  EXPECT_EQ(other_lines.await("swept "), "1");
  EXPECT_TRUE(leftover.ends_within(std::chrono::seconds(10)));
  for (pid_t pid : {program->pid(), agent}) {
    EXPECT_FALSE(test::process_is_dead_now(pid)) << pid;
    EXPECT_NE(state_of(pid), 'T') << pid;
  }
  for (ChildProcess* child : {&*program, &*other}) {
    (void)child->end_now();
  }
}

// A terminal that an agent of an ended instance opened carries that
// instance's marker, and so does the interactive shell in it, the leader of
// the terminal's session. The program started from that shell, as its
// foreground job, ends the real leftover and never what started it: the
// kernel hangs up the foreground job of a session whose leader ends.
TEST(SweepOrphanedRuns, AProgramStartedFromATerminalOfAnEndedInstanceLeavesWhatStartedItAlone) {
  TW_TEST_IN_OWN_PID_NAMESPACE();
  const std::string marker = test::run_marker_entry(test::ended_instance());
  test::LeftoverRun leftover(std::vector<std::string>{marker});
  // The terminal: Python's pty.spawn starts the shell as the leader of a new
  // session with a pseudo-terminal as its controlling terminal, and copies
  // what the terminal shows to its own output. A command follows the
  // program's, so the shell runs it as a job instead of becoming it.
  const std::string shell_script =
      "stty -onlcr; echo \"shell $$\"; "
      "\"$0\" --sweep /bin/sh -c 'echo \"marker $TAMBERLOWICK_RUN\"; exec sleep 100000'; "
      "echo ended";
  auto terminal = ChildProcess::start(
      {"/usr/bin/env",
       {marker, "python3", "-c", "import pty, sys; pty.spawn(sys.argv[1:])", "/bin/bash", "--norc",
        "--noprofile", "-i", "-c", shell_script, TAMBERLOWICK_PROGRAM_STAND_IN},
       "",
       {}});
  ASSERT_TRUE(terminal) << terminal.error();
  test::OutputLines lines(*terminal);
  const pid_t shell = lines.await_pid("shell ");
  const auto swept = lines.await("swept ");
  const pid_t agent = lines.await_pid("agent ");
  ASSERT_GT(shell, 0);
  const pid_t program = agent > 0 ? test::stat_number(agent, 4) : -1;
  FileDescriptor shell_end = watch_end(shell);
  FileDescriptor program_end = watch_end(program);
  ASSERT_TRUE(shell_end.valid()) << "the shell was ended";

  EXPECT_EQ(swept, "1");
  EXPECT_TRUE(leftover.ends_within(std::chrono::seconds(10)));
  // The leftover was signalled in the same pass as anything else swept; a
  // hang-up follows the end of the session's leader at once.
  EXPECT_FALSE(ends_within(shell_end, std::chrono::seconds(1))) << "the shell was ended";
  ASSERT_GT(agent, 0) << "the program did not start its agent";
  ASSERT_EQ(test::stat_number(program, 4), shell);
  EXPECT_FALSE(ends_within(program_end, std::chrono::milliseconds(0))) << "the program was ended";
  for (pid_t pid : {terminal->pid(), shell, program, agent}) {
    EXPECT_FALSE(test::process_is_dead_now(pid)) << pid;
    EXPECT_NE(state_of(pid), 'T') << pid;
  }
  (void)terminal->end_now();
}

// A marker names its instance by ids that mean something only in its own PID
// namespace: an instance inside a namespace is pid 1 there, while outside pid
// 1 is another process, started at another time. Two instances in different
// namespaces, the one nested in the other's: the start of each leaves the
// other's running agent alone, while what an ended instance of its own
// namespace left is still swept.
TEST(SweepOrphanedRuns, AStartLeavesTheAgentsOfInstancesInOtherPidNamespacesAlone) {
  TW_TEST_IN_OWN_PID_NAMESPACE();
  auto self = this_run_owner();
  ASSERT_TRUE(self);
  const std::string agent_script = "echo \"marker $TAMBERLOWICK_RUN\"; exec sleep 100000";
  struct Instance {
    explicit Instance(ChildProcess started) : process(std::move(started)), lines(process) {}
    ChildProcess process;
    test::OutputLines lines;
    std::optional<std::string> swept;
    std::optional<RunOwner> owner;  // as its agent's marker names it
    pid_t agent = -1;               // in this namespace
  };
  // `launcher` runs the program stand-in (nothing: here, or unshare's
  // arguments), which sweeps first.
  auto start = [&](std::vector<std::string> launcher) {
    launcher.insert(launcher.end(),
                    {TAMBERLOWICK_PROGRAM_STAND_IN, "--sweep", "/bin/sh", "-c", agent_script});
    std::string program = launcher.front();
    launcher.erase(launcher.begin());
    auto process = ChildProcess::start({program, launcher, "", {}});
    if (!process) throw std::runtime_error(process.error());
    auto instance = std::make_unique<Instance>(std::move(*process));
    instance->swept = instance->lines.await("swept ");
    pid_t agent = instance->lines.await_pid("agent ");
    auto marker = instance->lines.await("marker ");
    if (marker) instance->owner = run_marker_owner(*marker);
    instance->agent =
        instance->owner ? test::outer_pid(instance->owner->space.pid_namespace, agent) : -1;
    return instance;
  };

  // What an ended instance of this namespace left: a process its agent put
  // in a session of its own outlives the instance killed outright.
  auto ended = ChildProcess::start(
      {TAMBERLOWICK_PROGRAM_STAND_IN,
       {"/bin/sh", "-c",
        "setsid sleep 100000 </dev/null >/dev/null 2>&1 & echo \"left $!\"; exec sleep 100000"},
       "",
       {}});
  ASSERT_TRUE(ended) << ended.error();
  test::OutputLines ended_lines(*ended);
  FileDescriptor ended_agent_end = watch_end(ended_lines.await_pid("agent "));
  const pid_t left = ended_lines.await_pid("left ");
  ASSERT_GT(left, 0);
  FileDescriptor left_end = watch_end(left);
  ASSERT_EQ(::kill(ended->pid(), SIGKILL), 0);
  // Its agent goes with it; only then does the leftover no longer descend
  // from the instance that the test ends.
  ASSERT_TRUE(ends_within(ended_agent_end, std::chrono::seconds(10)));
  (void)ended->end_now();
  ASSERT_FALSE(ends_within(left_end, std::chrono::milliseconds(0)));

  // An instance in a namespace nested in this one, with its own /proc.
  auto inner = start({"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "--kill-child"});
  EXPECT_EQ(inner->swept, "0");
  ASSERT_TRUE(inner->owner);
  EXPECT_NE(inner->owner->space.pid_namespace, self->space.pid_namespace);
  EXPECT_EQ(inner->owner->instance.pid, 1);
  ASSERT_GT(inner->agent, 0);

  // An instance of this namespace sees the inner agent, whose marker names
  // "pid 1": it leaves it alone, and ends the leftover.
  auto outer = start({});
  EXPECT_EQ(outer->swept, "1");
  ASSERT_TRUE(outer->owner);
  EXPECT_EQ(outer->owner->space, self->space);
  ASSERT_GT(outer->agent, 0);
  EXPECT_TRUE(ends_within(left_end, std::chrono::seconds(10)));
  EXPECT_FALSE(test::process_is_dead_now(inner->agent));
  EXPECT_NE(state_of(inner->agent), 'T');

  // An instance in a nested namespace without a /proc of its own, so that it
  // reads this namespace's ids, which are not its own: it sees both agents,
  // tells no instance apart, leaves both alone, and its own runs' markers
  // name no instance.
  auto blind = start({"/usr/bin/unshare", "--pid", "--fork", "--kill-child"});
  EXPECT_EQ(blind->swept, "0");
  EXPECT_EQ(blind->owner, std::nullopt);
  for (pid_t agent : {inner->agent, outer->agent}) {
    EXPECT_FALSE(test::process_is_dead_now(agent)) << agent;
    EXPECT_NE(state_of(agent), 'T') << agent;
  }

  for (auto* instance : {inner.get(), outer.get(), blind.get()}) {
    (void)instance->process.end_now();
  }
}

}  // namespace
}  // namespace tw
