// What idle agents cost: 100 agents (echo provider, one conversation each,
// default timings) started through the registry against the fake service,
// which runs in a child process so that its work is not counted. After the
// agents have joined, CPU time and resident memory are measured over 60 s
// (--seconds=N to change), then the exit sequence is timed from stop_all to
// join_all.
//
// Goals: the idle agents together use at most 2% of one core, at most 1 MiB
// resident each, and the exit (the shell's sequence: stop_all, wait_all_ended
// up to 3 s, the shutdown token, join_all) takes at most 3 s. A missed goal is
// reported; the exit status is 1 only when some thread could not be joined.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runner/echo_agents_app.h"
#include "runner/runner_registry.h"
#include "runner/service_process.h"
#include "support/fake_service.h"

namespace {

using namespace std::chrono_literals;

constexpr int kAgents = 100;
constexpr double kMaxCorePercent = 2.0;
constexpr double kMaxMiBPerAgent = 1.0;
constexpr auto kMaxExit = 3s;

// The child: a fake service with the agents and their conversations. Writes
// its address and the keys to `out`, then serves until `in` reaches its end.
void serve(int out, int in) {
  tw::test::FakeService service;
  if (!tw::bench::seed_agents(service, kAgents, out)) return;
  while (!tw::bench::stop_asked(in, std::chrono::hours(1))) {
  }
}

// Counts the agents that reported "idle" at least once; keeps nothing else.
class CountingEvents final : public tw::RunnerEvents {
 public:
  void runner_log(const tw::RunnerLogEvent&) noexcept override {}
  void runner_status(const tw::RunnerStatusEvent& event) noexcept override {
    if (event.state != tw::RunnerState::idle) return;
    std::lock_guard lock(mutex_);
    idle_.insert(event.alias);
  }
  int idle() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(idle_.size());
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::string> idle_;
};

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

double resident_mib() { return tw::bench::resident_bytes() / (1024.0 * 1024.0); }

int seconds_argument(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--seconds=", 0) == 0) return std::max(1, std::atoi(arg.c_str() + 10));
  }
  return 60;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = seconds_argument(argc, argv);

  // The service's process first, before this one starts any thread.
  tw::bench::ServiceProcess service(serve);
  if (!service.started()) return 2;
  const tw::bench::SeededService seeded = service.read_seeded(kAgents);
  CountingEvents events;
  tw::bench::EchoAgentsApp app(seeded, tw::AgentConfig{}.everySecs, events);
  tw::RunnerServices& services = app.services;

  int failures = 0;
  bool unjoined = false;
  {
    tw::RunnerRegistry registry(services);
    const double rss_before = resident_mib();
    for (int i = 0; i < kAgents; ++i)
      if (!registry.start_runner(tw::bench::alias_of(i))) ++failures;
    // Settled: every agent has joined, listed and read its conversation once.
    const auto settle_limit = std::chrono::steady_clock::now() + 60s;
    while (events.idle() < kAgents && std::chrono::steady_clock::now() < settle_limit)
      std::this_thread::sleep_for(100ms);
    std::this_thread::sleep_for(5s);

    const double cpu_start = cpu_seconds();
    const auto wall_start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpu = cpu_seconds() - cpu_start;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    const double core_percent = 100.0 * cpu / wall;
    const double mib_each = (resident_mib() - rss_before) / kAgents;

    const auto exit_start = std::chrono::steady_clock::now();
    registry.stop_all();
    const bool ended = registry.wait_all_ended(3s);
    app.shutdown.stop();
    const bool joined = registry.join_all(3s);
    const auto exit_time = std::chrono::steady_clock::now() - exit_start;
    const double exit_ms = std::chrono::duration<double, std::milli>(exit_time).count();

    std::printf("idle agents: %d, settled: %d, measured over %.1f s\n", kAgents, events.idle(),
                wall);
    std::printf("cpu: %.3f s = %.2f%% of one core in all (goal <= %.1f%%), %.4f%% each\n", cpu,
                core_percent, kMaxCorePercent, core_percent / kAgents);
    std::printf("resident: %.3f MiB each (goal <= %.1f MiB)\n", mib_each, kMaxMiBPerAgent);
    std::printf("exit: stop_all to join_all %.0f ms (goal <= %lld ms), all ended: %s, joined: %s\n",
                exit_ms, static_cast<long long>(std::chrono::milliseconds(kMaxExit).count()),
                ended ? "yes" : "no", joined ? "yes" : "no");
    if (events.idle() < kAgents) ++failures;
    if (core_percent > kMaxCorePercent) ++failures;
    if (mib_each > kMaxMiBPerAgent) ++failures;
    if (!joined || exit_time > kMaxExit) ++failures;
    unjoined = !joined;
  }
  service.stop();

  std::printf("%s\n", failures == 0 ? "goals met" : "GOALS MISSED");
  return unjoined ? 1 : 0;
}
