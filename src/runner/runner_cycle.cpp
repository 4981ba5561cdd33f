#include "runner/runner_cycle.h"

#include <algorithm>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "api/bus_actions.h"
#include "api/bus_records.h"
#include "runner/answer.h"
#include "runner/bus_answers.h"
#include "runner/conversation_pass.h"
#include "util/utf8.h"

namespace tw {
namespace {

constexpr std::int64_t kRecentIdleSecs = 1800;
constexpr std::size_t kActivityNoteChars = 200;

// True when the time passed with no stop asked for; false as soon as the stop
// signal changes or its channel closes, whatever the new value.
bool wait_or_stop(Clock& clock, const StopSignal& stop, Clock::duration wait) {
  if (clock.wait_for(stop, wait)) return false;
  return !stop.stop_requested();
}

// Keeps the agent present on the service while its run lasts: "ping" {} every
// 40 s, the first 40 s after it starts. It ends when the agent's stop signal
// changes or when its run ends, whichever comes first, and the run waits for
// it: a crashed run's heartbeat never pings on beside the next run's.
class Heartbeat {
 public:
  Heartbeat(Clock& clock, ApiClient client, const StopSignal& agent_stop)
      : on_agent_stop_(agent_stop.on_change([this] { end_.stop(); })),
        thread_([&clock, client = std::move(client), until = end_.signal()] {
          try {
            while (!clock.wait_for(until, kHeartbeatInterval))
              (void)client.call(bus::kPing, json::object());
          } catch (...) {
            // Presence is best effort; the run goes on without it.
          }
        }) {}
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;
  ~Heartbeat() {
    end_.stop();
    thread_.join();
  }

 private:
  StopSender end_;
  StopSignal::Registration on_agent_stop_;
  std::thread thread_;
};

std::string listen_line(const AgentConfig& agent) {
  const std::string target =
      agent.conversation.empty() ? "todas sus conversaciones" : "«" + agent.conversation + "»";
  const std::string model = agent.model.empty() ? "" : " · " + agent.model;
  return "▶ " + agent.alias + " escucha " + target + " con " + agent.provider + model + ".";
}

bool ends_the_run(const ApiError& error, const AgentConfig& agent) {
  return error.status == 401 || error.status == 403 ||
         (error.status == 404 && !agent.conversation.empty());
}

RunnerExit error_exit(const Runner& runner, const ApiError& error) {
  const std::string shown = error.display();
  runner.log(LogLevel::error, "✖ " + shown);
  emit_runner_status(runner.app.events, {runner.alias, RunnerState::error, shown});
  json report = {{"state", "error"}, {"note", take_chars(shown, kActivityNoteChars)}};
  (void)runner.client.call(bus::kActivity, report);
  const bool final = error.status == 401 || error.status == 403 || error.status == 404;
  return final ? RunnerExit::Final : RunnerExit::Restart;
}

RunnerExit stop_exit(const Runner& runner) {
  runner.log(LogLevel::info, "■ Runner detenido.");
  (void)runner.client.call(bus::kActivity, json{{"state", "offline"}});
  runner.report_status(RunnerState::offline, "detenido");
  return RunnerExit::Stopped;
}

// What one run remembers between its cycles; nothing else shares it.
struct CycleState {
  std::map<std::string, ConversationState> conversations;
  std::optional<Clock::time_point> last_listing;
  std::vector<std::string> announced;  // sorted ids the service last accepted
  bool idle_reported = false;
  // The conversation whose pass last ended a cycle. The passes leave at the
  // first error, so starting each cycle with the same conversation would let
  // one that the service keeps failing silence the agent in every one after
  // it; they begin after it instead, and each conversation gets its turn.
  std::optional<std::string> failed_pass;
};

// What the agent is shown doing for an answer kept in a conversation other
// than `except` whose posts still fail: one that is late (in error) before one
// still on its way. None when no other conversation keeps an answer. A turn
// that ends without its answer in one conversation reports this instead of
// "idle", which would hide the one still failing.
std::optional<ShownActivity> kept_elsewhere(
    const std::map<std::string, ConversationState>& conversations, std::string_view except) {
  std::optional<ShownActivity> found;
  for (const auto& [id, state] : conversations) {
    if (id == except) continue;
    auto shown = kept_answer_activity(id, state);
    if (!shown) continue;
    if (shown->state == RunnerState::error) return shown;
    if (!found) found = std::move(shown);
  }
  return found;
}

bool listing_due(const CycleState& cycle, Clock::time_point now) {
  if (!cycle.last_listing) return true;
  return std::chrono::duration_cast<std::chrono::seconds>(now - *cycle.last_listing) >=
         kListingInterval;
}

std::optional<ApiError> list_conversations(const Runner& runner, CycleState& cycle) {
  // An answer without the list fails like one that never came: read as an
  // empty list it would drop every conversation and its cursor, and the next
  // listing would join them all again from their first message.
  auto answer = listed_conversations(runner.client.call_answered(bus::kConvList, json::object()));
  if (!answer) return std::move(answer.error());
  std::vector<ConversationSummary>& listed = *answer;

  const std::string& only = runner.agent.conversation;
  if (!only.empty()) {
    std::erase_if(listed, [&](const ConversationSummary& c) { return c.id != only; });
    if (listed.empty())
      return ApiError{
          runner.alias + " no participa en «" + only + "». Agrégalo a esa conversación.", 404};
  }

  const bool first_listing = !cycle.last_listing;
  cycle.last_listing = runner.app.clock.now();

  for (const ConversationSummary& entry : listed) {
    if (cycle.conversations.contains(entry.id)) continue;
    const std::string lead = entry.role == "moderator" ? " como líder" : "";
    runner.log(LogLevel::info, "· se une a «" + entry.title + "» (" + entry.id + ")" + lead + ".");
    ConversationState state;
    state.title = entry.title;
    state.after = first_cursor(entry.last_seq, entry.idle_secs, first_listing);
    cycle.conversations.emplace(entry.id, std::move(state));
  }
  // Those that left are let go once all of them are out of the map: only an
  // answer kept in a conversation still listed can still fail.
  std::vector<ConversationState> left;
  for (auto known = cycle.conversations.begin(); known != cycle.conversations.end();) {
    if (std::any_of(listed.begin(), listed.end(),
                    [&](const ConversationSummary& c) { return c.id == known->first; })) {
      ++known;
      continue;
    }
    left.push_back(std::move(known->second));
    known = cycle.conversations.erase(known);
  }
  for (ConversationState& state : left)
    leave_conversation(runner, state, kept_elsewhere(cycle.conversations, {}));

  std::vector<std::string> ids;
  for (const ConversationSummary& entry : listed) ids.push_back(entry.id);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids != cycle.announced) {
    // Only an accepted announcement counts: after a failed one (a proxy's
    // page among them) the service still holds the old set, so the next
    // listing sends it again. Nothing of the answer is read: an empty one
    // is as good as any.
    if (runner.client.call(bus::kPing, bus::ping_listening(ids))) cycle.announced = std::move(ids);
  }

  if (!cycle.idle_reported) {
    cycle.idle_reported = true;
    const std::size_t n = cycle.conversations.size();
    report_activity(runner, RunnerState::idle, std::nullopt,
                    n == 0 ? std::string("sin conversaciones: agrégalo a una")
                           : "escucha " + std::to_string(n) + " conversación(es)");
  }
  return std::nullopt;
}

// One pass over each known conversation, beginning after the one whose pass
// failed last, until a stop is asked for or a pass fails. A conversation that
// turned the agent away is noted and passed over.
std::optional<PassFailure> pass_conversations(const Runner& runner, CycleState& cycle,
                                              const StopSignal& stop) {
  auto& conversations = cycle.conversations;
  auto next =
      cycle.failed_pass ? conversations.upper_bound(*cycle.failed_pass) : conversations.begin();
  for (std::size_t passed = 0; passed < conversations.size(); ++passed, ++next) {
    if (next == conversations.end()) next = conversations.begin();
    if (stop.stop_requested()) break;
    auto& [id, state] = *next;
    auto outcome = conversation_pass(runner, id, state, kept_elsewhere(conversations, id));
    if (outcome) continue;
    if (outcome.error().status == 404) {
      runner.log(LogLevel::info, "· ya no participa en «" + state.title + "».");
      continue;
    }
    cycle.failed_pass = id;
    return std::move(outcome.error());
  }
  return std::nullopt;
}

}  // namespace

std::string first_cursor(const std::string& last_seq, std::optional<std::int64_t> idle_secs,
                         bool first_listing) {
  if (!first_listing) return "0";
  const std::uint64_t seq = seq_number(last_seq);
  if (idle_secs && *idle_secs < kRecentIdleSecs) return std::to_string(seq == 0 ? 0 : seq - 1);
  return std::to_string(seq);
}

RunOutcome run_runner(const RunnerServices& services_in, const RunSpec& spec, StopSignal stop) {
  RunnerServices services = services_in;
  AgentConfig agent = spec.agent;
  agent.everySecs = std::clamp(agent.everySecs, kMinEverySecs, kMaxEverySecs);
  agent.timeoutSecs = std::clamp(agent.timeoutSecs, kMinTimeoutSecs, kMaxTimeoutSecs);
  const std::string alias = agent.alias;

  auto start = prepare_run_start(services, spec);
  if (!start) {
    report_start_failure(services.events, alias, start.error());
    return RunOutcome{RunnerExit::Final, std::move(start.error())};
  }
  const Runner runner{services,
                      std::move(start->client),
                      agent,
                      alias,
                      std::move(start->work_dir),
                      std::move(start->invocation),
                      agent.timeoutSecs};

  if (auto joined = runner.client.call(bus::kJoin, bus::join(agent.provider, agent.model)); !joined)
    return error_exit(runner, joined.error());
  runner.log(LogLevel::info, listen_line(agent));
  Heartbeat heartbeat(services.clock, runner.client, stop);

  const auto pace = std::chrono::seconds(agent.everySecs);
  CycleState cycle;
  for (;;) {
    if (stop.stop_requested()) return stop_exit(runner);

    std::optional<PassFailure> failure;  // a listing's failure has no answer to post again
    if (listing_due(cycle, services.clock.now())) {
      if (auto listing = list_conversations(runner, cycle)) failure = PassFailure{*listing};
    }
    if (!failure) failure = pass_conversations(runner, cycle, stop);

    Clock::duration wait = pace;
    if (failure) {
      if (ends_the_run(*failure, agent)) return error_exit(runner, *failure);
      // A failed post whose answer is kept says when it goes again at the
      // earliest.
      std::string line = "✖ " + failure->display();
      if (!failure->resend.empty()) line += " · " + failure->resend;
      runner.log(LogLevel::error, std::move(line));
      wait = std::max<Clock::duration>(pace, kMinErrorWait);
    }
    if (!wait_or_stop(services.clock, stop, wait)) return stop_exit(runner);
  }
}

}  // namespace tw
