// The records that one run of an agent's runner shares between its cycle, its
// conversation passes and its leader duties: the read-only context of the run,
// how the run ended, and the memory it keeps per conversation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "api/api_client.h"
#include "config/settings.h"
#include "provider/invocation.h"
#include "runner/message_choice.h"
#include "runner/runner_events.h"
#include "runner/runner_services.h"
#include "util/clock.h"

namespace tw {

// The context of one run, built once at its start and only read afterwards.
// The run keeps its stop signal beside it, not inside it: a pass never looks
// at the stop, so a bus call or a provider run in progress always ends first.
struct Runner {
  RunnerServices& app;
  // The run's bus client: the agent's key and alias.
  ApiClient client;
  // The settings the run was started with; later changes wait for the next start.
  AgentConfig agent;
  std::string alias;
  // Working folder of a command-line agent.
  std::filesystem::path work_dir;
  ProviderInvocation invocation;
  // Limit of one provider run, in whole seconds (`timeoutSecs`).
  std::uint64_t timeout_secs = 600;

  // One "runner-log" line of this agent.
  void log(LogLevel level, std::string line) const;
  // One "runner-status" event of this agent.
  void report_status(RunnerState state, std::string note) const;
};

// Tells the service what the agent is doing ("activity" with the state, the
// conversation when given and the note cut to 200 characters), waits for the
// call to end and ignores its outcome, then reports the same state with the
// whole note to the window. Never fails.
void report_activity(const Runner& runner, RunnerState state,
                     const std::optional<std::string>& conversation, std::string_view note);

// How a run ended, for its supervisor.
enum class RunnerExit {
  Final,    // the agent cannot go on: do not start it again
  Restart,  // joining failed: start again after the delay
  Stopped,  // a stop was requested
};

// What a run hands its supervisor: how it ended and, when it could not start
// at all, why. The supervisor's last status carries that reason, so a person
// who finds the agent stopped still reads it until the agent starts again.
// A run that started ends with its exit alone, which converts.
struct RunOutcome {
  RunOutcome(RunnerExit exit, std::string start_failure = {})
      : exit(exit), start_failure(std::move(start_failure)) {}

  RunnerExit exit;
  std::string start_failure;  // empty unless the run could not start
};

// Wake requests that the service accepted for one assignee of the current
// distribution.
struct WakeAttempt {
  std::uint32_t attempts = 0;
  Clock::time_point last{};
};

// An answer whose "conv-post" got no verdict from the service (no answer, a
// server error, a time-out (408), "too many requests" (429) or an answer that
// cannot be read): the agent's work is kept and posted again as it is, with
// the same key, so the service takes the repeats as one post and the agent is
// never run anew for it. The posts back off, the wait between them doubling
// from 10 s up to a minute. Before each later post the conversation's read
// decides whether it still applies: it is dropped once the read shows it
// landed, a new round, the conversation decided or out of turns, or (once it
// is late) a newer message to answer; and when the conversation leaves the
// agent's listing.
struct UnsentAnswer {
  std::string text;
  std::string key;
  std::string seq;         // the answered message
  std::int64_t round = 0;  // the round it was made in, as its key says
  int posts = 0;           // posts made, none with a verdict
  Clock::time_point next_post{};
  std::string failure;  // how the last post failed, as the log showed it
};

// What one run remembers of one conversation between passes. Nothing of it
// is stored on disk; a new run starts with none.
struct ConversationState {
  // The listing's title, for log lines; set by the cycle.
  std::string title;
  // The read cursor: "seq" of the last message received by an incremental read.
  std::string after;
  // "seq" of the leader's distribution under watch; empty at first.
  std::string watched_seq;
  // When the last watch began.
  std::optional<Clock::time_point> last_watch;
  // Accepted wake requests of the current distribution, by assignee.
  std::map<std::string, WakeAttempt> wake_attempts;
  // Assignees of the current distribution the leader stopped waiting for.
  std::set<std::string> gave_up;
  // Rounds whose decision this run has attempted; only grows.
  std::set<std::int64_t> decided_rounds;
  // The answer still to be delivered, when its post got no verdict. One at
  // most: while it is on its way the conversation's next turn waits for it.
  std::optional<UnsentAnswer> unsent;
  // The messages this run answered here and the posts that carry the answers.
  RunAnswers answers;
  // The turn the conversation is owed: "seq" of a message already read that
  // the agent should answer (one that waits for the unsent answer among them),
  // of the leader's distribution whose assignees it gave up on, or of the
  // message whose unsent answer a new round made stale. Kept through every
  // pass that cannot read the conversation, until a turn gets past its own
  // read or a read shows the conversation waiting for a person: the cursor is
  // past that message, so after a failed read nothing new would bring the
  // turn back. Only the pass's end changes it.
  std::optional<std::string> turn_due;
};

}  // namespace tw
