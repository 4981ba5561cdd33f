// The end of a run on a busy machine: finish() of an agent that has already
// exited (/bin/true), while 2,000 other processes run, and then while 200 of
// them hold 500 descriptors each. finish() searches /proc for what the run
// left behind; the others all started before the agent, as nearly everything
// on a machine has. Goal: within 30 ms with 2,000 other processes.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "platform/process.h"

namespace {

// Processes that do nothing until killed; `holding` of them first open
// `descriptors` descriptors. They are forked by a process of their own, as
// other programs' processes are not ours (ours are never searched).
class Crowd {
 public:
  Crowd(int count, int holding, int descriptors) {
    if (::pipe2(ready_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    leader_ = ::fork();
    if (leader_ < 0) throw std::runtime_error("fork failed");
    if (leader_ == 0) {
      // Only async-signal-safe calls: the benchmark has threads. Each one
      // ends with the process that forked it.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (int i = 0; i < count; ++i) {
        if (::fork() != 0) continue;
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (i < holding) {
          int null = ::open("/dev/null", O_RDONLY);
          for (int d = 1; d < descriptors && null >= 0; ++d) ::dup(null);
        }
        for (;;) ::pause();
      }
      [[maybe_unused]] ssize_t n = ::write(ready_[1], "x", 1);
      for (;;) ::pause();
    }
  }
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;
  ~Crowd() {
    ::kill(leader_, SIGKILL);
    ::waitpid(leader_, nullptr, 0);
    ::close(ready_[0]);
    ::close(ready_[1]);
  }

  // Blocks until every one of them runs.
  void await() {
    char byte;
    while (::read(ready_[0], &byte, 1) < 0 && errno == EINTR) {
    }
  }

 private:
  int ready_[2] = {-1, -1};
  pid_t leader_ = -1;
};

void wait_exit(tw::ChildProcess& child) {
  std::mutex mutex;
  std::condition_variable changed;
  auto registration = child.exited().on_change([&] {
    std::lock_guard lock(mutex);
    changed.notify_all();
  });
  std::unique_lock lock(mutex);
  changed.wait(lock, [&] { return child.exited().should_stop(); });
}

void BM_FinishAmongOtherProcesses(benchmark::State& state) {
  Crowd crowd(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
              static_cast<int>(state.range(2)));
  crowd.await();
  for (auto _ : state) {
    auto child = tw::ChildProcess::start({"/bin/true", {}, "", {}});
    if (!child) {
      state.SkipWithError(child.error().c_str());
      return;
    }
    wait_exit(*child);
    auto begin = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(child->finish(tw::real_clock(), tw::real_clock().now()));
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
    state.SetIterationTime(took.count());
  }
}
BENCHMARK(BM_FinishAmongOtherProcesses)
    ->ArgNames({"others", "holding", "descriptors"})
    ->Args({0, 0, 0})
    ->Args({2000, 0, 0})
    ->Args({2000, 200, 500})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
