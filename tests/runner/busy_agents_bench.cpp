// What a long busy run holds: 10 echo agents, each checking its conversation
// every 2 s, answer a person who mentions them again a few seconds after each
// answer, for --minutes=N (4 by default; 60 for the long run). The fake
// service runs in a child process; it keeps each conversation at its newest
// 40 messages, so the agents' working set stops growing, and about one bus
// request in 20 gets one of the busy person's faults (runner/busy_person.h).
// Resident memory, threads and descriptors are printed over time.
//
// Goals: after the first 10 minutes (half the run when it is shorter),
// resident memory grows by at most 5 MB; every mention is answered within
// 90 s. A missed goal is reported; the exit status is 1 only when some
// thread could not be joined.
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runner/busy_person.h"
#include "runner/echo_agents_app.h"
#include "runner/runner_registry.h"
#include "runner/service_process.h"
#include "support/fake_service.h"

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr int kAgents = 10;
constexpr std::uint64_t kEverySecs = 2;
constexpr std::size_t kConversationLength = 40;
constexpr double kFaultShare = 0.05;
constexpr auto kLongestWarmUp = 10min;
constexpr double kMaxGrowthBytes = 5e6;

// The child: the service, the person who asks and the faults, until the
// parent asks to stop; then one line with the tally.
void serve(int out, int in) {
  tw::test::FakeService service;
  service.keep_last_messages(kConversationLength);
  if (!tw::bench::seed_agents(service, kAgents, out)) return;
  tw::bench::BusyPerson person(service, kAgents, kFaultShare);
  while (!tw::bench::stop_asked(in, 250ms)) person.step();
  tw::bench::write_all(out, person.tally_text() + "\n");
}

// Counts delivered answers and failure lines; keeps nothing else.
class CountingEvents final : public tw::RunnerEvents {
 public:
  void runner_log(const tw::RunnerLogEvent& event) noexcept override {
    if (event.level == tw::LogLevel::ok) ++delivered;
    if (event.level == tw::LogLevel::error) ++failures;
  }
  void runner_status(const tw::RunnerStatusEvent&) noexcept override {}

  std::atomic<long> delivered{0};
  std::atomic<long> failures{0};
};

int count_entries(const char* folder) {
  int count = 0;
  if (DIR* dir = opendir(folder)) {
    while (dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') ++count;
    closedir(dir);
  }
  return count;
}

int minutes_argument(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--minutes=", 0) == 0) return std::max(1, std::atoi(arg.c_str() + 10));
  }
  return 4;
}

double mb(double bytes) {
  return bytes / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const auto length = std::chrono::minutes(minutes_argument(argc, argv));
  const auto warm_up =
      std::min<SteadyClock::duration>(kLongestWarmUp, std::chrono::seconds(length) / 2);
  const auto sample_every = length >= 20min ? SteadyClock::duration(1min) : 15s;

  // The service's process first, before this one starts any thread.
  tw::bench::ServiceProcess service(serve);
  if (!service.started()) return 2;
  const tw::bench::SeededService seeded = service.read_seeded(kAgents);
  CountingEvents events;
  tw::bench::EchoAgentsApp app(seeded, kEverySecs, events);
  tw::RunnerServices& services = app.services;

  int missed = 0;
  bool unjoined = false;
  {
    tw::RunnerRegistry registry(services);
    const auto start = SteadyClock::now();
    for (int i = 0; i < kAgents; ++i)
      if (!registry.start_runner(tw::bench::alias_of(i))) ++missed;

    std::printf(
        "busy agents: %d, checking every %llu s, for %lld min; conversations kept at %zu "
        "messages, %.0f%% of requests faulty\n",
        kAgents, static_cast<unsigned long long>(kEverySecs),
        static_cast<long long>(length.count()), kConversationLength, kFaultShare * 100);
    std::printf("%8s %10s %8s %12s %10s %10s\n", "time", "RSS (MB)", "threads", "descriptors",
                "answers", "failures");
    double at_warm_up = 0;
    double highest_after = 0;
    for (auto next = start + sample_every;; next += sample_every) {
      std::this_thread::sleep_until(next);
      const auto elapsed = next - start;
      const double rss = tw::bench::resident_bytes();
      const long long secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
      std::printf("%5lld:%02lld %10.1f %8d %12d %10ld %10ld\n", secs / 60, secs % 60, mb(rss),
                  count_entries("/proc/self/task"), count_entries("/proc/self/fd"),
                  events.delivered.load(), events.failures.load());
      std::fflush(stdout);
      if (elapsed == warm_up || (elapsed > warm_up && at_warm_up == 0)) at_warm_up = rss;
      if (elapsed > warm_up) highest_after = std::max(highest_after, rss);
      if (elapsed >= length) break;
    }

    registry.stop_all();
    (void)registry.wait_all_ended(3s);
    app.shutdown.stop();
    unjoined = !registry.join_all(3s);
    service.stop();

    long asked = 0, answered = 0, unanswered = 0, faults = 0, slowest_ms = 0;
    std::istringstream(service.read_line()) >> asked >> answered >> unanswered >> faults >>
        slowest_ms;
    const double growth = std::max(0.0, highest_after - at_warm_up);
    const long long warm_secs = std::chrono::duration_cast<std::chrono::seconds>(warm_up).count();
    std::printf("RSS growth after %lld:%02lld: %.2f MB (goal <= %.0f MB)\n", warm_secs / 60,
                warm_secs % 60, mb(growth), mb(kMaxGrowthBytes));
    std::printf(
        "mentions: %ld asked, %ld answered (slowest %.1f s), %ld unanswered after %lld s "
        "(goal 0); %ld faults sent; threads joined: %s\n",
        asked, answered, slowest_ms / 1000.0, unanswered,
        static_cast<long long>(tw::bench::kAnswerLimit.count()), faults, unjoined ? "no" : "yes");
    if (growth > kMaxGrowthBytes) ++missed;
    if (unanswered > 0 || answered == 0) ++missed;
    if (unjoined) ++missed;
  }
  std::printf("%s\n", missed == 0 ? "goals met" : "GOALS MISSED");
  return unjoined ? 1 : 0;
}
