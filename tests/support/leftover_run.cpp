#include "support/leftover_run.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "platform/process_tree.h"

namespace tw::test {

ChildProcess start_leftover_run() {
  // An instance that has ended: a process seen running, then killed and reaped.
  std::optional<ProgramInstance> ended;
  {
    auto gone = ChildProcess::start({"/bin/sh", {"-c", "exec sleep 100000"}, "", {}});
    if (!gone) throw std::runtime_error(gone.error());
    ended = running_instance(gone->pid());
    gone->kill_tree();
    (void)gone->finish();
  }
  if (!ended) throw std::runtime_error("no se pudo leer el inicio del proceso");
  // env puts the ended instance's marker in place of the one of this run.
  std::string marker = std::string(kRunMarkerVariable) + "=" + new_run_marker_value(ended);
  auto leftover = ChildProcess::start(
      {"/usr/bin/env", {marker, "/bin/sh", "-c", "echo; exec sleep 100000"}, "", {}});
  if (!leftover) throw std::runtime_error(leftover.error());

  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    bool ready = false;
  };
  auto shared = std::make_shared<Shared>();
  auto ready = [shared] {
    std::lock_guard lock(shared->mutex);
    shared->ready = true;
    shared->cv.notify_all();
  };
  leftover->read_stream(ChildStream::out, [ready](std::string_view) { ready(); }, ready);
  leftover->read_stream(ChildStream::err, [](std::string_view) {}, {});
  std::unique_lock lock(shared->mutex);
  shared->cv.wait(lock, [&] { return shared->ready; });
  return std::move(*leftover);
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

}  // namespace tw::test
