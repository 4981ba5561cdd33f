#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_agents.h"
#include "support/fake_clock.h"
#include "util/clock.h"
#include "util/json.h"

namespace tw {
namespace {

// The bound tests give finish(): only a guard against a hang, as every child
// here either ends by itself at once or was killed already.
constexpr auto kHangGuard = std::chrono::minutes(2);

std::expected<int, std::string> finish(ChildProcess& child) {
  return child.finish(real_clock(), real_clock().now() + kHangGuard);
}

struct Outcome {
  std::string out;
  std::string err;
  std::expected<int, std::string> code = 0;
};

// Runs a child to its end and gathers both streams.
Outcome run(const ProcessSpec& spec, std::optional<std::string> input = std::string()) {
  auto child = ChildProcess::start(spec);
  EXPECT_TRUE(child.has_value()) << child.error();
  Outcome outcome;
  if (!child) return outcome;
  std::mutex mutex;
  std::condition_variable cv;
  int ended = 0;
  auto on_end = [&] {
    std::lock_guard lock(mutex);
    ++ended;
    cv.notify_all();
  };
  if (input) child->write_input(*input);
  child->read_stream(
      ChildStream::out, [&](std::string_view d) { outcome.out.append(d); }, on_end);
  child->read_stream(
      ChildStream::err, [&](std::string_view d) { outcome.err.append(d); }, on_end);
  {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return ended == 2; });
  }
  outcome.code = finish(*child);
  return outcome;
}

ProcessSpec python(std::string code, std::vector<std::string> extra = {}) {
  ProcessSpec spec{"python3", {"-c", std::move(code)}, "", {}};
  spec.args.insert(spec.args.end(), extra.begin(), extra.end());
  return spec;
}

TEST(ProcessTest, PassesArgumentsFolderEnvironmentAndInputExactly) {
  auto folder =
      std::filesystem::temp_directory_path() / ("tw-process-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  ::setenv("TW_PROCESS_TEST_REMOVED", "x", 1);
  ::setenv("TW_PROCESS_TEST_REPLACED", "old", 1);

  ProcessSpec spec = python(
      "import json, os, sys\n"
      "data = sys.stdin.buffer.read()\n"
      "print(json.dumps({'argv': sys.argv[1:], 'cwd': os.getcwd(),\n"
      "  'removed': os.environ.get('TW_PROCESS_TEST_REMOVED'),\n"
      "  'replaced': os.environ.get('TW_PROCESS_TEST_REPLACED'),\n"
      "  'added': os.environ.get('TW_PROCESS_TEST_ADDED'),\n"
      "  'stdin': data.hex()}))",
      {"a b", "", "--tools", "ñ", "$HOME;|"});
  spec.working_dir = folder.string();
  spec.env_changes = {{"TW_PROCESS_TEST_REMOVED", std::nullopt},
                      {"TW_PROCESS_TEST_REPLACED", "new"},
                      {"TW_PROCESS_TEST_ADDED", "added value"}};
  using namespace std::string_literals;
  std::string input = "línea\r\n\0bytes\xff\0"s;

  Outcome outcome = run(spec, input);
  ASSERT_EQ(outcome.code, 0) << outcome.err;
  auto parsed = json_parse(outcome.out);
  ASSERT_TRUE(parsed) << outcome.out;
  EXPECT_EQ((*parsed)["argv"], json::parse(R"(["a b", "", "--tools", "ñ", "$HOME;|"])"));
  EXPECT_EQ((*parsed)["cwd"], std::filesystem::canonical(folder).string());
  EXPECT_TRUE((*parsed)["removed"].is_null());
  EXPECT_EQ((*parsed)["replaced"], "new");
  EXPECT_EQ((*parsed)["added"], "added value");
  std::ostringstream hex;
  for (unsigned char c : input) {
    static const char digits[] = "0123456789abcdef";
    hex << digits[c >> 4] << digits[c & 15];
  }
  EXPECT_EQ((*parsed)["stdin"], hex.str());
  std::filesystem::remove_all(folder);
}

TEST(ProcessTest, ChildHasItsOwnSessionNoTerminalAndNoInheritedDescriptor) {
  // A descriptor without close-on-exec must still not reach the child.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  int high = ::dup2(leaked, 200);
  ASSERT_EQ(high, 200);

  Outcome outcome = run(
      python("import os, json\n"
             "def is_open(fd):\n"
             "    try:\n"
             "        os.fstat(fd); return True\n"
             "    except OSError:\n"
             "        return False\n"
             "try:\n"
             "    os.open('/dev/tty', os.O_RDONLY); tty = True\n"
             "except OSError:\n"
             "    tty = False\n"
             "print(json.dumps({'pid': os.getpid(), 'sid': os.getsid(0), 'pgrp': os.getpgrp(),\n"
             "  'tty': tty, 'fd200': is_open(200), 'fd': [is_open(0), is_open(1), is_open(2)]}))"));
  ::close(high);
  ::close(leaked);
  ASSERT_EQ(outcome.code, 0) << outcome.err;
  auto parsed = json_parse(outcome.out);
  ASSERT_TRUE(parsed) << outcome.out;
  EXPECT_EQ((*parsed)["sid"], (*parsed)["pid"]);
  EXPECT_EQ((*parsed)["pgrp"], (*parsed)["pid"]);
  EXPECT_EQ((*parsed)["tty"], false);
  EXPECT_EQ((*parsed)["fd200"], false);
  EXPECT_EQ((*parsed)["fd"], json::parse("[true, true, true]"));
}

TEST(ProcessTest, ChildStartsWithDefaultSignalHandling) {
  ignore_sigpipe();  // ignored here must not mean ignored in the child
  Outcome outcome =
      run({"/bin/sh", {"-c", "exec grep -E '^Sig(Ign|Blk)' /proc/self/status"}, "", {}});
  ASSERT_EQ(outcome.code, 0) << outcome.err;
  unsigned long long blocked = 0, ignored = 0;
  ASSERT_EQ(std::sscanf(outcome.out.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2)
      << outcome.out;
  EXPECT_EQ(blocked, 0u);
  // The C library keeps its two internal signals (32, 33) ignored; every
  // standard signal, SIGPIPE included, is at its default.
  EXPECT_EQ(ignored & 0x7fffffffu, 0u);  // signals 1 to 31
}

TEST(ProcessTest, ExitCodesAndSignals) {
  EXPECT_EQ(run({"/bin/sh", {"-c", "exit 7"}, "", {}}).code, 7);
  EXPECT_EQ(run({"/bin/sh", {"-c", "kill -TERM $$"}, "", {}}).code, 128 + SIGTERM);
}

TEST(ProcessTest, StartFailuresGiveTheSystemText) {
  auto missing = ChildProcess::start({"/nonexistent/tw-program", {}, "", {}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");

  auto no_folder = ChildProcess::start({"/bin/true", {}, "/nonexistent/tw-folder", {}});
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(), "No such file or directory");

  auto plain_file =
      std::filesystem::temp_directory_path() / ("tw-not-executable-" + std::to_string(::getpid()));
  std::ofstream(plain_file) << "echo hi\n";
  std::filesystem::permissions(
      plain_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto not_executable = ChildProcess::start({plain_file.string(), {}, "", {}});
  std::filesystem::remove(plain_file);
  ASSERT_FALSE(not_executable);
  EXPECT_EQ(not_executable.error(), "Permission denied");

  // A script without an interpreter line is not handed to a shell.
  auto no_shebang =
      std::filesystem::temp_directory_path() / ("tw-no-shebang-" + std::to_string(::getpid()));
  std::ofstream(no_shebang) << "echo hi\n";
  std::filesystem::permissions(no_shebang, std::filesystem::perms::owner_all);
  auto script = ChildProcess::start({no_shebang.string(), {}, "", {}});
  std::filesystem::remove(no_shebang);
  ASSERT_FALSE(script);
  EXPECT_EQ(script.error(), "Exec format error");
}

TEST(ProcessTest, BareNamesAreLookedUpInAbsolutePathFoldersOnly) {
  auto folder =
      std::filesystem::temp_directory_path() / ("tw-bare-name-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "tw-planted") << "#!/bin/sh\necho planted\n";
  std::filesystem::permissions(folder / "tw-planted", std::filesystem::perms::owner_all);
  std::string old_path = std::getenv("PATH");
  auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(folder);
  ::setenv("PATH", (":.:" + old_path).c_str(), 1);

  auto planted = ChildProcess::start({"tw-planted", {}, folder.string(), {}});
  Outcome found = run({"sh", {"-c", "exit 3"}, folder.string(), {}});

  ::setenv("PATH", old_path.c_str(), 1);
  std::filesystem::current_path(old_cwd);
  std::filesystem::remove_all(folder);
  ASSERT_FALSE(planted);
  EXPECT_EQ(planted.error(), "No such file or directory");
  EXPECT_EQ(found.code, 3);
}

TEST(ProcessTest, LargeInputToAChildThatWritesFirstDoesNotDeadlock) {
  std::string input(1 << 20, 'p');
  Outcome outcome = run(python("import sys\n"
                               "sys.stdout.write('x' * (1 << 20)); sys.stdout.flush()\n"
                               "sys.stderr.write('e' * (1 << 20)); sys.stderr.flush()\n"
                               "print(len(sys.stdin.buffer.read()))"),
                        input);
  ASSERT_EQ(outcome.code, 0);
  EXPECT_EQ(outcome.out, std::string(1 << 20, 'x') + "1048576\n");
  EXPECT_EQ(outcome.err.size(), 1u << 20);
}

TEST(ProcessTest, ChildThatNeverReadsItsInputDoesNotHurtUs) {
  std::string input(8 << 20, 'p');
  Outcome outcome = run({"/bin/sh", {"-c", "exec 0<&-; echo done"}, "", {}}, input);
  EXPECT_EQ(outcome.code, 0);
  EXPECT_EQ(outcome.out, "done\n");
}

TEST(ProcessTest, KillTreeEndsTheGroupAndLeavesNoZombie) {
  auto child =
      ChildProcess::start({"/bin/sh", {"-c", "sleep 1000 & echo $!; sleep 1000 & wait"}, "", {}});
  ASSERT_TRUE(child) << child.error();
  std::mutex mutex;
  std::condition_variable cv;
  std::string out;
  bool ended = false;
  child->read_stream(
      ChildStream::out,
      [&](std::string_view d) {
        std::lock_guard lock(mutex);
        out.append(d);
        cv.notify_all();
      },
      [&] {
        std::lock_guard lock(mutex);
        ended = true;
        cv.notify_all();
      });
  child->read_stream(ChildStream::err, [](std::string_view) {}, {});
  pid_t grandchild;
  {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return out.find('\n') != std::string::npos; });
    grandchild = std::stoi(out);
  }
  EXPECT_FALSE(child->exited().should_stop());
  pid_t leader = child->pid();
  child->kill_tree();
  EXPECT_EQ(finish(*child), 128 + SIGKILL);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(child->exited().should_stop());
  EXPECT_TRUE(test::process_is_dead(grandchild));
  EXPECT_TRUE(test::process_is_dead(leader));
  EXPECT_EQ(test::own_zombie_count(), 0);
  // Nothing more happens on a second finish or kill.
  child->kill_tree();
  EXPECT_EQ(finish(*child), 128 + SIGKILL);
}

// The child is killed when the thread that started it ends, not only when the
// program does: that is why a run starts its agent on its own thread and waits
// for the agent there.
TEST(ProcessTest, AChildEndsWithTheThreadThatStartedIt) {
  std::optional<ChildProcess> child;
  std::thread([&child] {
    auto started = ChildProcess::start({"/bin/sh", {"-c", "exec sleep 100000"}, "", {}});
    if (started) child.emplace(std::move(*started));
  }).join();
  ASSERT_TRUE(child);
  std::mutex mutex;
  std::condition_variable cv;
  bool exited = false;
  auto registration = child->exited().on_change([&] {
    std::lock_guard lock(mutex);
    exited = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return exited; }));
  }
  EXPECT_EQ(finish(*child), 128 + SIGKILL);
}

// Python that leaves an orphan in a session of its own that keeps this run's
// pipes open only as descriptors in flight on a socket, with an empty
// environment: nothing in /proc ties it to the run, so the tree kill cannot
// find it. `hide_outsider()` gives its pid once it is hidden.
const char* const kHiddenOutsider =
    "import os, socket, sys, time\n"
    "def hide_outsider():\n"
    "    done_read, done_write = os.pipe()\n"
    "    if os.fork() == 0:\n"
    "        if os.fork() == 0:\n"
    "            os.setsid()\n"
    "            os.write(done_write, b'%d' % os.getpid())\n"
    "            holder, keeper = socket.socketpair()\n"
    "            socket.send_fds(holder, [b'x'], [0, 1, 2])\n"
    "            null = os.open(os.devnull, os.O_RDWR)\n"
    "            for fd in (0, 1, 2): os.dup2(null, fd)\n"
    "            holder.set_inheritable(True); keeper.set_inheritable(True)\n"
    "            os.execve('/bin/sleep', ['sleep', '100000'], {})\n"
    "        os._exit(0)\n"
    "    os.close(done_write)\n"
    "    os.wait()\n"
    "    with os.fdopen(done_read, 'rb') as done:\n"
    "        return int(done.read())  # read to the end: the exec is done\n";

// Blocks until the child has exited (noticed, not reaped).
void await_exit(ChildProcess& child) {
  std::mutex mutex;
  std::condition_variable cv;
  bool exited = false;
  auto registration = child.exited().on_change([&] {
    std::lock_guard lock(mutex);
    exited = true;
    cv.notify_all();
  });
  std::unique_lock lock(mutex);
  cv.wait(lock, [&] { return exited; });
}

// Reads the first line a child writes on `stream`, as a pid; the rest of that
// stream is dropped.
pid_t first_line_pid(ChildProcess& child, ChildStream stream) {
  auto text = std::make_shared<std::string>();
  auto mutex = std::make_shared<std::mutex>();
  auto cv = std::make_shared<std::condition_variable>();
  child.read_stream(
      stream,
      [=](std::string_view d) {
        std::lock_guard lock(*mutex);
        text->append(d);
        cv->notify_all();
      },
      [=] {
        std::lock_guard lock(*mutex);
        text->push_back('\n');
        cv->notify_all();
      });
  std::unique_lock lock(*mutex);
  cv->wait(lock, [&] { return text->find('\n') != std::string::npos; });
  return std::atoi(text->c_str());
}

// A child that closes both its streams and exits a while later, as GNU grep
// does at its exit: the end of the streams is not the end of the child.
TEST(ProcessTest, AChildThatClosesItsStreamsBeforeItExitsGivesItsOwnCode) {
  auto code = run({"/bin/sh", {"-c", "exec >&- 2>&-; sleep 0.5; exit 0"}, "", {}}).code;
  EXPECT_EQ(code.value_or(-1), 0) << (code ? "" : code.error());
}

// Writes the pid of a process it leaves in its group, closes its streams and
// hangs: what finish() can only end by killing.
const char* const kClosesAndHangs =
    "sleep 100000 </dev/null >/dev/null 2>&1 & echo $!; exec >&- 2>&-; exec sleep 100000";

// finish() waits for the child's own exit no longer than its caller allows:
// once the deadline passes or the stop fires, it ends the whole run.
TEST(ProcessTest, FinishEndsTheRunOfAChildThatOutlivesItsBound) {
  for (bool by_stop : {false, true}) {
    SCOPED_TRACE(by_stop ? "the stop fires" : "the deadline passes");
    test::FakeClock clock;
    StopSender stop;
    auto child = ChildProcess::start({"/bin/sh", {"-c", kClosesAndHangs}, "", {}});
    ASSERT_TRUE(child) << child.error();
    pid_t left = first_line_pid(*child, ChildStream::out);
    child->read_stream(ChildStream::err, [](std::string_view) {}, {});
    ASSERT_GT(left, 0);
    pid_t leader = child->pid();
    auto code = std::async(std::launch::async, [&] {
      return child->finish(clock, clock.now() + std::chrono::seconds(30), stop.signal());
    });
    EXPECT_TRUE(clock.await_waiters(1));  // carries on: the wait must still end
    if (by_stop) {
      stop.stop();
    } else {
      clock.advance(std::chrono::seconds(29));
      EXPECT_EQ(code.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
      clock.advance(std::chrono::seconds(1));
    }
    EXPECT_EQ(code.get(), 128 + SIGKILL);
    EXPECT_TRUE(test::process_is_dead(left));
    EXPECT_TRUE(test::process_is_dead_now(leader));
    EXPECT_EQ(test::own_zombie_count(), 0);
  }
}

// Dropping a child ends its run at once: nothing waits for the exit of a
// child that closed its streams and would run for days.
TEST(ProcessTest, DroppingARunningChildEndsItsRunAtOnce) {
  auto child = ChildProcess::start({"/bin/sh", {"-c", kClosesAndHangs}, "", {}});
  ASSERT_TRUE(child) << child.error();
  pid_t left = first_line_pid(*child, ChildStream::out);
  ASSERT_GT(left, 0);
  pid_t leader = child->pid();
  std::optional<ChildProcess> owner(std::move(*child));
  auto dropped = std::async(std::launch::async, [&owner] { owner.reset(); });
  if (dropped.wait_for(kHangGuard) != std::future_status::ready) {
    ADD_FAILURE() << "the drop waits for the child";
    ::kill(leader, SIGKILL);  // lets the drop end
  }
  dropped.get();
  EXPECT_TRUE(test::process_is_dead_now(leader));
  EXPECT_TRUE(test::process_is_dead(left));
  EXPECT_EQ(test::own_zombie_count(), 0);
}

TEST(ProcessTest, CancelledIoEndsReadersEvenWhenAnOutsiderHoldsThePipe) {
  // The tree kill cannot find the outsider; cancelling the I/O must still
  // let finish() return.
  auto child = ChildProcess::start(
      python(std::string(kHiddenOutsider) + "print(hide_outsider(), flush=True)\ntime.sleep(1000)"));
  ASSERT_TRUE(child);
  pid_t outsider = first_line_pid(*child, ChildStream::out);
  ASSERT_GT(outsider, 0);
  child->read_stream(ChildStream::err, [](std::string_view) {}, {});
  child->kill_tree();
  EXPECT_EQ(finish(*child), 128 + SIGKILL);
  EXPECT_FALSE(test::process_is_dead_now(outsider));
  ::kill(outsider, SIGKILL);
  EXPECT_TRUE(test::process_is_dead(outsider));
}

TEST(ProcessTest, CancelledIoEndsAReaderWhoseWriterNeverPauses) {
  // The pipe is never found empty, yet the cancel must still end the reader.
  auto child = ChildProcess::start(python("import os\n"
                                          "block = b'x' * 65536\n"
                                          "while True: os.write(1, block)"));
  ASSERT_TRUE(child);
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t seen = 0;
  bool ended = false;
  child->read_stream(
      ChildStream::out,
      [&](std::string_view d) {
        // A slow reader: the writer refills the pipe between two reads.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::lock_guard lock(mutex);
        seen += d.size();
        cv.notify_all();
      },
      [&] {
        std::lock_guard lock(mutex);
        ended = true;
        cv.notify_all();
      });
  {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return seen > 0; });
  }
  child->cancel_io();
  {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return ended; });  // while the writer still runs
  }
  EXPECT_FALSE(child->exited().should_stop());
  EXPECT_EQ(child->end_now(), 128 + SIGKILL);
}

TEST(ProcessTest, CancelledIoStillTakesWhatIsInThePipe) {
  // The child writes, leaves a hidden outsider holding the pipes, and exits:
  // the reader is cancelled before it ever ran and must still get every byte.
  auto child = ChildProcess::start(
      python(std::string(kHiddenOutsider) +
             "pid = hide_outsider()\n"
             "sys.stderr.write(str(pid)); sys.stdout.write('d' * 50000)\n"));
  ASSERT_TRUE(child);
  await_exit(*child);
  child->kill_tree();
  child->cancel_io();
  std::string out;
  std::string err;
  child->read_stream(ChildStream::out, [&](std::string_view d) { out.append(d); }, {});
  child->read_stream(ChildStream::err, [&](std::string_view d) { err.append(d); }, {});
  EXPECT_EQ(finish(*child), 0);
  EXPECT_EQ(out, std::string(50000, 'd'));
  ASSERT_FALSE(err.empty());
  pid_t outsider = std::stoi(err);
  EXPECT_FALSE(test::process_is_dead_now(outsider));
  ::kill(outsider, SIGKILL);
  EXPECT_TRUE(test::process_is_dead(outsider));
}

// A shell child that leaves one process behind, writes its pid as the first
// line on its output, and then either hangs or exits.
struct EscapeCase {
  const char* name;
  const char* leave;  // shell commands that leave the process and set $left
};

const EscapeCase kEscapes[] = {
    {"setsid sleep", "setsid sleep 100000 & left=$!"},
    {"double fork and setsid",
     "left=$(python3 -c 'import os, time\n"
     "if os.fork() == 0:\n"
     "    if os.fork() == 0:\n"
     "        os.setsid(); print(os.getpid(), flush=True); os.close(1); time.sleep(100000)\n"
     "    os._exit(0)\n"
     "os.wait()')"},
    // Found by the run marker alone once orphaned: no pipe of the run.
    {"setsid without the pipes", "setsid sleep 100000 </dev/null >/dev/null 2>&1 & left=$!"},
    // Found by the pipes alone once orphaned: an empty environment.
    {"setsid with an empty environment", "setsid env -i sleep 100000 </dev/null & left=$!"},
};

// The "NAME=value" entry that marks every process a test case starts.
std::string unique_entry(const char* name) {
  static int counter = 0;
  return std::string("TW_TREE_TEST=") + std::to_string(::getpid()) + "-" + name + "-" +
         std::to_string(++counter);
}

TEST(ProcessTest, KillTreeEndsEveryProcessTheChildLeft) {
  for (bool child_exits_first : {false, true}) {
    for (const EscapeCase& c : kEscapes) {
      SCOPED_TRACE(std::string(c.name) + (child_exits_first ? ", child exited" : ", child hangs"));
      std::string entry = unique_entry(c.name);
      std::string script = std::string(c.leave) + "\necho $left\n" +
                           (child_exits_first ? "exec sleep 0" : "exec sleep 100000");
      auto child = ChildProcess::start(
          {"/bin/sh", {"-c", script}, "", {{"TW_TREE_TEST", entry.substr(13)}}});
      ASSERT_TRUE(child) << child.error();
      pid_t left = first_line_pid(*child, ChildStream::out);
      child->read_stream(ChildStream::err, [](std::string_view) {}, {});
      ASSERT_GT(left, 0);
      pid_t leader = child->pid();
      if (child_exits_first) await_exit(*child);
      child->kill_tree();
      auto code = finish(*child);
      EXPECT_EQ(code, child_exits_first ? 0 : 128 + SIGKILL);
      EXPECT_TRUE(test::process_is_dead(left));
      EXPECT_TRUE(test::process_is_dead(leader));
      for (int pid : test::live_processes_with_env(entry)) {
        EXPECT_TRUE(test::process_is_dead(pid)) << pid;
      }
      EXPECT_EQ(test::own_zombie_count(), 0);
      if (!test::process_is_dead_now(left)) ::kill(left, SIGKILL);
    }
  }
}

TEST(ProcessTest, KillTreeLeavesOtherRunsAlone) {
  auto other = ChildProcess::start({"/bin/sh", {"-c", "setsid sleep 100000 & echo $!; exec sleep 100000"}, "", {}});
  ASSERT_TRUE(other);
  pid_t others_left = first_line_pid(*other, ChildStream::out);
  auto child = ChildProcess::start(
      {"/bin/sh", {"-c", "setsid sleep 100000 & echo $!; exec sleep 100000"}, "", {}});
  ASSERT_TRUE(child);
  pid_t left = first_line_pid(*child, ChildStream::out);
  child->kill_tree();
  finish(*child);
  EXPECT_TRUE(test::process_is_dead(left));
  EXPECT_FALSE(test::process_is_dead_now(other->pid()));
  EXPECT_FALSE(test::process_is_dead_now(others_left));
  other->kill_tree();
  finish(*other);
  EXPECT_TRUE(test::process_is_dead(others_left));
}

}  // namespace
}  // namespace tw
