// What a long busy run holds: 10 echo agents, each checking its conversation
// every 2 s, answer a person who mentions them again a few seconds after each
// answer, for --minutes=N (4 by default; 60 for the long run). The fake
// service runs in a child process; it keeps each conversation at its newest
// 40 messages, so the agents' working set stops growing, and about one bus
// request in 20 (--faults=SHARE for another share) gets one of the busy
// person's faults (runner/busy_person.h).
// Resident memory, threads and descriptors are printed over time.
//
// Goals: after the first 10 minutes (half the run when it is shorter),
// resident memory grows by at most 5 MB; every mention is answered within
// 90 s. A missed goal is reported; the exit status is 1 only when some
// thread could not be joined.
//
// A mention not answered within 90 s stays watched to the end of the run:
// the end tells those answered late from those never answered, each with
// what its agent's log said meanwhile (every log line of the run is kept in
// an unnamed file, so the memory measured holds none of them).
#include <dirent.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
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
constexpr double kFaultShare = 0.05;  // unless --faults=SHARE says otherwise
constexpr auto kLongestWarmUp = 10min;
constexpr double kMaxGrowthBytes = 5e6;

long long steady_ns(SteadyClock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

SteadyClock::time_point steady_at(long long ns) {
  return SteadyClock::time_point(std::chrono::nanoseconds(ns));
}

// The child: the service, the person who asks and the faults, until the
// parent asks to stop; then one line with the tally, one line for each
// overdue mention ("overdue alias conversation seq said answered answer-seq
// next-answered next-answer-at asked-again", times in the steady clock's
// nanoseconds, which both processes share; 0 for none), the mentions in
// flight, and "end".
void serve(int out, int in, double fault_share) {
  tw::test::FakeService service;
  service.keep_last_messages(kConversationLength);
  if (!tw::bench::seed_agents(service, kAgents, out)) return;
  tw::bench::BusyPerson person(service, kAgents, fault_share);
  while (!tw::bench::stop_asked(in, 250ms)) person.step();
  std::ostringstream report;
  report << person.tally_text() << "\n";
  for (const tw::bench::OverdueMention& m : person.overdue()) {
    report << "overdue " << m.alias << " " << m.conversation << " " << m.seq << " "
           << steady_ns(m.said) << " " << (m.answered ? steady_ns(*m.answered) : 0) << " "
           << m.answer_seq << " " << m.next_answered << " "
           << (m.next_answer_at ? steady_ns(*m.next_answer_at) : 0) << " "
           << (m.asked_again ? steady_ns(*m.asked_again) : 0) << "\n";
  }
  report << "inflight " << person.in_flight() << "\nend\n";
  tw::bench::write_all(out, report.str());
}

// Counts delivered answers and failure lines, and writes every log line with
// the time it was said to an unnamed file, read back at the end.
class CountingEvents final : public tw::RunnerEvents {
 public:
  CountingEvents() : lines_(std::tmpfile()) {}
  ~CountingEvents() override {
    if (lines_) std::fclose(lines_);
  }
  CountingEvents(const CountingEvents&) = delete;
  CountingEvents& operator=(const CountingEvents&) = delete;

  void runner_log(const tw::RunnerLogEvent& event) noexcept override {
    if (event.level == tw::LogLevel::ok) ++delivered;
    if (event.level == tw::LogLevel::error) ++failures;
    if (!lines_) return;
    std::string line = event.line;
    std::replace(line.begin(), line.end(), '\n', ' ');
    // One call per line: stdio keeps the lines of the agents' threads whole.
    std::fprintf(lines_, "%lld %s %s\n", steady_ns(SteadyClock::now()), event.alias.c_str(),
                 line.c_str());
  }
  // An echo agent reports "error" when its answer is late (four posts of it
  // got no verdict; it is still posted again), when a post of it is refused,
  // or when it cannot run.
  void runner_status(const tw::RunnerStatusEvent& event) noexcept override {
    if (event.state == tw::RunnerState::error) ++error_statuses;
  }

  struct Line {
    SteadyClock::time_point at;
    std::string alias;
    std::string text;
  };
  // Every line written so far, oldest first; call once the agents ended.
  std::vector<Line> read_back() {
    std::vector<Line> read;
    if (!lines_) return read;
    std::fflush(lines_);
    std::rewind(lines_);
    std::string line;
    for (int c; (c = std::fgetc(lines_)) != EOF;) {
      if (c != '\n') {
        line.push_back(static_cast<char>(c));
        continue;
      }
      std::istringstream fields(line);
      long long ns = 0;
      Line entry;
      fields >> ns >> entry.alias;
      fields.get();
      std::getline(fields, entry.text);
      entry.at = steady_at(ns);
      read.push_back(std::move(entry));
      line.clear();
    }
    return read;
  }

  std::atomic<long> delivered{0};
  std::atomic<long> failures{0};
  std::atomic<long> error_statuses{0};

 private:
  std::FILE* lines_;
};

// An overdue mention as the child told it.
struct Overdue {
  std::string alias;
  std::string conversation;
  std::uint64_t seq = 0;
  SteadyClock::time_point said;
  std::optional<SteadyClock::time_point> answered;
  std::uint64_t answer_seq = 0;
  std::uint64_t next_answered = 0;
  std::optional<SteadyClock::time_point> next_answer_at;
  std::optional<SteadyClock::time_point> asked_again;
};

std::optional<Overdue> overdue_from(const std::string& line) {
  std::istringstream fields(line);
  std::string word;
  Overdue m;
  long long said = 0, answered = 0, next_at = 0, again = 0;
  if (!(fields >> word) || word != "overdue") return std::nullopt;
  if (!(fields >> m.alias >> m.conversation >> m.seq >> said >> answered >> m.answer_seq >>
        m.next_answered >> next_at >> again))
    return std::nullopt;
  m.said = steady_at(said);
  if (answered != 0) m.answered = steady_at(answered);
  if (next_at != 0) m.next_answer_at = steady_at(next_at);
  if (again != 0) m.asked_again = steady_at(again);
  return m;
}

// "m:ss.s" into the run.
std::string run_time(SteadyClock::time_point at, SteadyClock::time_point start) {
  const double secs = std::chrono::duration<double>(at - start).count();
  char text[32];
  std::snprintf(text, sizeof text, "%d:%04.1f", static_cast<int>(secs) / 60,
                secs - 60.0 * (static_cast<int>(secs) / 60));
  return text;
}

double seconds_between(SteadyClock::time_point from, SteadyClock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// How the failed cycles ("✖" lines) fell among the agents, and the longest
// run of them in a row of each: the faults hit whichever request comes next,
// which need not spread them evenly.
void print_failures_by_agent(const std::vector<CountingEvents::Line>& log) {
  struct Count {
    long failures = 0;
    long in_a_row = 0;
    long most_in_a_row = 0;
  };
  std::map<std::string, Count> counts;
  for (const auto& line : log) {
    Count& count = counts[line.alias];
    if (line.text.rfind("✖", 0) == 0) {
      ++count.failures;
      count.most_in_a_row = std::max(count.most_in_a_row, ++count.in_a_row);
    } else if (line.text.rfind("✔", 0) == 0) {
      count.in_a_row = 0;
    }
  }
  std::printf("failure lines by agent (most in a row between two deliveries):");
  for (const auto& [alias, count] : counts)
    std::printf(" %s %ld (%ld)", alias.c_str(), count.failures, count.most_in_a_row);
  std::printf("\n");
}

// Whether a log line names message #seq ("#12", not "#123").
bool names_seq(const std::string& text, std::uint64_t seq) {
  const std::string named = "#" + std::to_string(seq);
  for (auto at = text.find(named); at != std::string::npos; at = text.find(named, at + 1)) {
    const auto after = at + named.size();
    if (after == text.size() || text[after] < '0' || text[after] > '9') return true;
  }
  return false;
}

// When the agent's log first echoed message #seq of the conversation, the
// pass that read it: "[c-3] #12 ana: …".
std::optional<SteadyClock::time_point> read_at(const std::vector<CountingEvents::Line>& log,
                                               const Overdue& m) {
  const std::string echo = "[" + m.conversation + "] #" + std::to_string(m.seq) + " ";
  for (const auto& line : log)
    if (line.alias == m.alias && line.at >= m.said && line.text.rfind(echo, 0) == 0) return line.at;
  return std::nullopt;
}

// The overdue mentions, the late and the never answered apart, each with its
// agent's log from a little before it was said to its answer (or for the
// 150 s after it was said), then any later line that names its seq. A
// mention never answered is told by when the agent read it: only together
// with a later one, whose answer answers both, or before she asked again.
void print_overdue(const std::vector<Overdue>& overdue,
                   const std::vector<CountingEvents::Line>& log, SteadyClock::time_point start,
                   SteadyClock::time_point end) {
  constexpr auto kBefore = 5s;
  constexpr auto kWithoutAnswer = 150s;
  constexpr std::size_t kMostLines = 120;
  for (const bool late : {true, false}) {
    std::vector<const Overdue*> chosen;
    for (const Overdue& m : overdue)
      if (m.answered.has_value() == late) chosen.push_back(&m);
    std::printf("%s: %zu\n", late ? "answered late" : "never answered", chosen.size());
    for (const Overdue* m : chosen) {
      std::printf("  %s in %s, #%llu said at %s", m->alias.c_str(), m->conversation.c_str(),
                  static_cast<unsigned long long>(m->seq), run_time(m->said, start).c_str());
      if (m->answered) {
        std::printf(", answered by #%llu at %s (after %.1f s)\n",
                    static_cast<unsigned long long>(m->answer_seq),
                    run_time(*m->answered, start).c_str(), seconds_between(m->said, *m->answered));
      } else {
        std::printf(", not answered by the end (%s)", run_time(end, start).c_str());
        const auto read = read_at(log, *m);
        if (!read)
          std::printf("; never read by the agent");
        else if (m->asked_again && *read >= *m->asked_again)
          std::printf("; read only at %s, with the mention asked again at %s",
                      run_time(*read, start).c_str(), run_time(*m->asked_again, start).c_str());
        else
          std::printf("; read at %s, before she asked again", run_time(*read, start).c_str());
        if (m->next_answer_at)
          std::printf("; the agent next answered #%llu, at %s",
                      static_cast<unsigned long long>(m->next_answered),
                      run_time(*m->next_answer_at, start).c_str());
        std::printf("\n");
      }
      const auto from = m->said - kBefore;
      const auto to = m->answered ? *m->answered + 1s : m->said + kWithoutAnswer;
      std::size_t shown = 0;
      for (const auto& line : log) {
        if (line.alias != m->alias || line.at < from) continue;
        const bool within = line.at <= to;
        if (!within && !names_seq(line.text, m->seq)) continue;
        if (++shown > kMostLines) {
          std::printf("    …\n");
          break;
        }
        std::printf("    %s %s\n", run_time(line.at, start).c_str(), line.text.c_str());
      }
    }
  }
}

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

// --faults=SHARE (0 to 1): a higher share of faulty requests makes the rare
// ways of a mention show within a run.
double fault_share_argument(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--faults=", 0) == 0) return std::clamp(std::atof(arg.c_str() + 9), 0.0, 1.0);
  }
  return kFaultShare;
}

double mb(double bytes) {
  return bytes / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const auto length = std::chrono::minutes(minutes_argument(argc, argv));
  const double fault_share = fault_share_argument(argc, argv);
  const auto warm_up =
      std::min<SteadyClock::duration>(kLongestWarmUp, std::chrono::seconds(length) / 2);
  const auto sample_every = length >= 20min ? SteadyClock::duration(1min) : 15s;

  // The service's process first, before this one starts any thread.
  tw::bench::ServiceProcess service(
      [fault_share](int out, int in) { serve(out, in, fault_share); });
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
        static_cast<long long>(length.count()), kConversationLength, fault_share * 100);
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
    const auto end = SteadyClock::now();
    service.stop();

    long asked = 0, answered = 0, unanswered = 0, faults = 0, slowest_ms = 0, in_flight = 0;
    std::array<long, tw::bench::kDelayBounds.size()> by_delay{};
    std::istringstream tally(service.read_line());
    tally >> asked >> answered >> unanswered >> faults >> slowest_ms;
    for (long& count : by_delay) tally >> count;
    std::vector<Overdue> overdue;
    for (std::string line = service.read_line(); !line.empty() && line != "end";
         line = service.read_line()) {
      if (auto m = overdue_from(line)) overdue.push_back(std::move(*m));
      if (line.rfind("inflight ", 0) == 0) in_flight = std::atol(line.c_str() + 9);
    }
    const long late = std::count_if(overdue.begin(), overdue.end(),
                                    [](const Overdue& m) { return m.answered.has_value(); });
    const double growth = std::max(0.0, highest_after - at_warm_up);
    const long long warm_secs = std::chrono::duration_cast<std::chrono::seconds>(warm_up).count();
    std::printf("RSS growth after %lld:%02lld: %.2f MB (goal <= %.0f MB)\n", warm_secs / 60,
                warm_secs % 60, mb(growth), mb(kMaxGrowthBytes));
    std::printf(
        "mentions: %ld asked, %ld answered (slowest %.1f s), %ld unanswered after %lld s "
        "(goal 0): %ld answered late, %ld never answered; %ld in flight at the end; %ld faults "
        "sent; threads joined: %s\n",
        asked, answered, slowest_ms / 1000.0, unanswered,
        static_cast<long long>(tw::bench::kAnswerLimit.count()), late, unanswered - late, in_flight,
        faults, unjoined ? "no" : "yes");
    std::printf("\"error\" statuses (answers late or refused): %ld\n",
                events.error_statuses.load());
    std::printf("answered in time, by delay:");
    for (std::size_t i = 0; i < by_delay.size(); ++i)
      std::printf(" <= %lld s: %ld", static_cast<long long>(tw::bench::kDelayBounds[i].count()),
                  by_delay[i]);
    std::printf("\n");
    const std::vector<CountingEvents::Line> log = events.read_back();
    print_failures_by_agent(log);
    if (!overdue.empty()) print_overdue(overdue, log, start, end);
    if (growth > kMaxGrowthBytes) ++missed;
    if (unanswered > 0 || answered == 0) ++missed;
    if (unjoined) ++missed;
  }
  std::printf("%s\n", missed == 0 ? "goals met" : "GOALS MISSED");
  return unjoined ? 1 : 0;
}
