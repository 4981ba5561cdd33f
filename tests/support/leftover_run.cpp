#include "support/leftover_run.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/process.h"
#include "support/output_lines.h"

namespace tw::test {

pid_t stat_number(pid_t pid, int field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  auto close = line.rfind(')');
  if (close == std::string::npos || field < 4) return -1;
  std::istringstream fields(line.substr(close + 1));
  std::string state;
  pid_t number = -1;
  fields >> state;
  for (int at = 4; at <= field; ++at) fields >> number;
  return fields ? number : -1;
}

bool exits_within(ChildProcess& child, std::chrono::milliseconds limit) {
  // The exit signal calls back under its own lock, so the wait never asks the
  // signal while holding this mutex: it watches a flag the callback sets, and
  // asks the signal once the mutex is released.
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    bool changed = false;
  };
  auto shared = std::make_shared<Shared>();
  auto registration = child.exited().on_change([shared] {
    {
      std::lock_guard lock(shared->mutex);
      shared->changed = true;
    }
    shared->cv.notify_all();
  });
  std::unique_lock lock(shared->mutex);
  const bool changed = shared->cv.wait_for(lock, limit, [&] { return shared->changed; });
  lock.unlock();
  return changed && child.exited().should_stop();
}

RunOwner ended_instance() {
  auto self = this_run_owner();
  if (!self) throw std::runtime_error("no se sabe qué instancia es esta");
  auto gone = ChildProcess::start({"/bin/sh", {"-c", "exec sleep 100000"}, "", {}});
  if (!gone) throw std::runtime_error(gone.error());
  auto instance = running_instance(gone->pid());
  (void)gone->end_now();
  if (!instance) throw std::runtime_error("no se pudo leer el inicio del proceso");
  return RunOwner{self->space, *instance};
}

std::string run_marker_entry(const std::optional<RunOwner>& owner) {
  return std::string(kRunMarkerVariable) + "=" + new_run_marker_value(owner);
}

LeftoverRun::LeftoverRun(const RunOwner& owner)
    : LeftoverRun(std::vector<std::string>{run_marker_entry(owner)}) {}

LeftoverRun::LeftoverRun(std::vector<std::string> env_args) {
  // A shell that leaves the sleep in a session of its own, with none of its
  // pipes, and ends: the sleep goes to init.
  env_args.insert(env_args.end(),
                  {"/bin/sh", "-c", "setsid sleep 600 </dev/null >/dev/null 2>&1 & echo $!"});
  auto shell = ChildProcess::start({"/usr/bin/env", env_args, "", {}});
  if (!shell) throw std::runtime_error(shell.error());

  // Both streams end once the sleep, too, has let go of them: only then
  // does ending the shell's run no longer find the sleep by its pipes.
  pid_ = std::atoi(read_until_end(*shell).out.c_str());
  if (pid_ <= 0) throw std::runtime_error("el proceso no dijo su pid");
  handle_ = FileDescriptor(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  if (!handle_.valid()) throw std::runtime_error("el proceso ya no está");
  // Ending the shell's run stops its group: the sleep must have left it
  // first (setsid runs after the redirections that let go of the pipes).
  for (int tries = 0; stat_number(pid_, 6) != pid_; ++tries) {
    if (tries == 3000) throw std::runtime_error("el proceso no salió del grupo");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!exits_within(*shell, std::chrono::seconds(30)))
    throw std::runtime_error("el shell no terminó");
  (void)shell->end_now();  // it has exited
}

LeftoverRun::~LeftoverRun() {
  if (handle_.valid()) ::syscall(SYS_pidfd_send_signal, handle_.get(), SIGKILL, nullptr, 0);
}

bool LeftoverRun::ends_within(std::chrono::milliseconds limit) const {
  pollfd entry{handle_.get(), POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&entry, 1, static_cast<int>(limit.count()));
  } while (ready < 0 && errno == EINTR);
  return ready == 1;
}

}  // namespace tw::test
