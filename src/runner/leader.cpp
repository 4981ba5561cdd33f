/*
 * Implements a leader's two duties: a repeated watch over the agents its newest message handed
 * work to, and the decision written when a round's turns run out. pending_assignees derives a
 * Distribution from the message list. watch_assignees reads the conversation and clears the
 * per-distribution wake counts and give-ups in ConversationState whenever the distribution's seq
 * changes. It then runs judge_assignee on each distinct assignee not yet given up, and wakes or
 * gives up on them. gave_up_notice turns the give-up set into a paragraph for the leader's next
 * prompt. decide_round prompts the provider with kDecisionRequest appended and sends the cleaned,
 * cut answer as the decision.
 */
#include "runner/leader.h"

#include <algorithm>

#include "api/bus_actions.h"
#include "prompt/assignment.h"
#include "prompt/conversation_records.h"
#include "prompt/turn_prompt.h"
#include "provider/run_provider.h"
#include "runner/answer.h"
#include "runner/bus_answers.h"
#include "runner/message_choice.h"
#include "util/text.h"
#include "util/utf8.h"

namespace tw {

namespace {

// Appended after the turn prompt in decide_round. The prompt asks for at most 600 characters, and
// the hard cut to kMaxDecisionChars applies only to what the model returns.
constexpr std::string_view kDecisionRequest =
    "\n\nERES EL LÍDER y la ronda terminó. Redacta la DECISIÓN final en una o dos frases y su "
    "motivo en una frase, apoyándote solo en lo dicho en el historial. Si no hubo acuerdo, decide "
    "igualmente y menciona la objeción principal abierta. No respondas PASO. Máximo 600 "
    "caracteres.";

// Scans from index `from` to the end. Any message by `alias` counts as a delivery, whatever its
// kind or content.
bool wrote_after(std::span<const json> messages, std::size_t from, std::string_view alias) {
  for (std::size_t i = from; i < messages.size(); ++i) {
    if (json_str(messages[i], "from") == alias) return true;
  }
  return false;
}

// The pointer points into `conversation` and is valid only while it lives. It is null when no
// participant has that alias.
const json* find_participant(const json& conversation, std::string_view alias) {
  for (const json& participant : participants_of(conversation)) {
    if (json_str(participant, "alias") == alias) return &participant;
  }
  return nullptr;
}

// Each alias once, in order of first appearance: a repeated mention is still
// one assignee to wake or give up on.
std::vector<std::string> distinct(const std::vector<std::string>& aliases) {
  std::vector<std::string> once;
  for (const auto& alias : aliases) {
    if (std::find(once.begin(), once.end(), alias) == once.end()) once.push_back(alias);
  }
  return once;
}

// fine needs no action, gave_up means the assignee passed and is dropped without a wake, and
// reason means wake it, with reason_text going into the log line.
struct Verdict {
  enum Kind { fine, gave_up, reason } kind = fine;
  std::string reason_text;
};

// Why the watch must act on one assignee, if it must.
Verdict judge_assignee(const json& conversation, const std::string& id, const Distribution& d,
                       const std::string& assignee) {
  // A participant missing from the record still gets a reason and so a wake request, which the
  // service may refuse.
  const json* participant = find_participant(conversation, assignee);
  if (!participant) return {Verdict::reason, "ya no está en la conversación"};
  auto seen = json_integer(*participant, "seenSecs");
  std::string activity = json_str(*participant, "activity");
  // A missing seenSecs also counts as offline. Seen exactly kSeenWithinSecs (150) ago is online,
  // while 151 is not.
  if (!seen || *seen > kSeenWithinSecs || activity == "offline")
    return {Verdict::reason, "está sin conexión"};

  auto since = activity_secs(*participant);
  // Activity counts only when it is in this conversation and began no earlier than the
  // distribution. Example: for a distribution 100 s old, activity 50 s old gives since 50 ≤ 100,
  // so it began after.
  bool began_after_distribution =
      json_str(*participant, "activityConversation") == id && since && *since <= d.age_secs;
  if (began_after_distribution) {
    // Work in progress is left alone only below kWorkInProgressSecs. Thinking for 1199 s returns
    // fine, while 1200 s falls through to the overdue check.
    if ((activity == "thinking" || activity == "replying") && *since < kWorkInProgressSecs)
      return {};
    if (activity == "passed") return {Verdict::gave_up, {}};
    if (activity == "error") return {Verdict::reason, "falló su encargo"};
  }
  // Anything else, such as older activity, idle or stale work, becomes a reason only once the
  // distribution is kOverdueSecs (1201 s) old.
  if (d.age_secs >= kOverdueSecs) return {Verdict::reason, "no entrega su encargo"};
  return {};
}

}  // namespace

std::optional<Distribution> pending_assignees(std::string_view alias, const json& conversation,
                                              std::span<const json> messages) {
  // Index of the leader's newest message. The value messages.size() means no such message exists.
  std::size_t own = messages.size();
  for (std::size_t i = messages.size(); i > 0; --i) {
    if (json_str(messages[i - 1], "from") == alias) {
      own = i - 1;
      break;
    }
  }
  if (own == messages.size()) return std::nullopt;

  // Any non-system message from a human after the distribution hands control back to people, so
  // nothing is pending.
  for (std::size_t i = own + 1; i < messages.size(); ++i) {
    const json& later = messages[i];
    if (json_str(later, "kind") != "system" &&
        participant_kind(conversation, json_str(later, "from")) == "human")
      return std::nullopt;
  }

  const json& distribution = messages[own];
  Distribution d;
  // Neither the leader itself nor a human counts as an assignee, and neither does an agent that
  // has written anything since the distribution.
  for (auto& mentioned : mentioned_aliases(json_str(distribution, "text"))) {
    if (mentioned == alias || is_human_participant(conversation, mentioned)) continue;
    if (wrote_after(messages, own + 1, mentioned)) continue;
    d.assignees.push_back(std::move(mentioned));
  }
  // Nobody is left to wait for, so the caller's watch does nothing.
  if (d.assignees.empty()) return std::nullopt;
  d.seq = json_str(distribution, "seq");
  d.age_secs = json_i64(distribution, "ageSecs");
  return d;
}

std::vector<std::string> without_given_up(const std::vector<std::string>& assignees,
                                          const std::set<std::string>& gave_up) {
  std::vector<std::string> kept;
  for (const auto& alias : assignees) {
    if (!gave_up.contains(alias)) kept.push_back(alias);
  }
  return kept;
}

std::string gave_up_notice(const std::set<std::string>& gave_up) {
  // A std::set is already in byte order.
  std::vector<std::string> mentions;
  for (const auto& alias : gave_up) mentions.push_back("@" + alias);
  return concat({"\n\nAVISO DEL ORQUESTADOR: ", join(mentions, ", "),
                 " no entregó su encargo (se cayó y no volvió tras intentar levantarlo, o "
                 "respondió PASO). Integra con lo que hay, di qué quedó sin revisar y, si hace "
                 "falta, reasígnalo a otro agente."});
}

std::expected<bool, ApiError> watch_assignees(const Runner& runner, const std::string& id,
                                              ConversationState& state) {
  Clock& clock = runner.app.clock;
  // Set first, so that a failed watch also waits its turn.
  state.last_watch = clock.now();

  // An answer that holds no conversation record would make every assignee
  // look gone: wakes sent and assignees given up for nothing.
  auto answer = conversation_read(runner.client.call_answered(bus::kConvRead, bus::conv_read(id)));
  // A failed read returns before any state but last_watch changes, so no wake is sent and no
  // give-up is recorded.
  if (!answer) return std::unexpected(std::move(answer.error()));
  const ReadAnswer& read = *answer;

  auto d = pending_assignees(runner.alias, read.conversation, read.messages);
  if (!d) return false;
  // A new distribution has a different seq, so wake counts and give-ups start from scratch.
  if (d->seq != state.watched_seq) {
    state.watched_seq = d->seq;
    state.wake_attempts.clear();
    state.gave_up.clear();
  }

  bool gave_up = false;
  // Given-up assignees are skipped, and repeats are folded so each alias gets at most one wake or
  // give-up per watch.
  for (const auto& assignee : distinct(without_given_up(d->assignees, state.gave_up))) {
    Verdict verdict = judge_assignee(read.conversation, id, *d, assignee);
    if (verdict.kind == Verdict::fine) continue;
    if (verdict.kind == Verdict::gave_up) {
      runner.log(LogLevel::info, concat({"· ", assignee, " pasó sin entregar su encargo en «",
                                         state.title, "»; sigo sin su parte."}));
      state.gave_up.insert(assignee);
      gave_up = true;
      continue;
    }

    auto entry = state.wake_attempts.find(assignee);
    if (entry != state.wake_attempts.end()) {
      // Wakes of one assignee are at least kWakeSpacing (240 s) apart. Earlier watches skip it
      // without a log line.
      if (clock.now() - entry->second.last < kWakeSpacing) continue;
      // The limit is checked only after the spacing has passed. With wakes at 0 s and 240 s, the
      // give-up comes at the first watch at or after 480 s.
      if (entry->second.attempts >= kMaxWakeAttempts) {
        runner.log(LogLevel::info, concat({"· ", assignee,
                                           " no volvió tras 2 intentos; sigo sin su "
                                           "parte en «",
                                           state.title, "»."}));
        state.gave_up.insert(assignee);
        gave_up = true;
        continue;
      }
    }

    auto woken = runner.client.call(bus::kConvWake, bus::conv_wake(id, assignee));
    // A refused wake is logged but stores nothing, so the next watch asks again with the same
    // attempt number.
    if (!woken) {
      runner.log(LogLevel::error,
                 concat({"✖ no pude pedir levantar a ", assignee, ": ", woken.error().display()}));
      continue;
    }
    // `entry` is still valid here because nothing has been inserted into wake_attempts since the
    // find. No earlier attempt gives attempt 1, and one earlier attempt gives attempt 2.
    std::uint32_t attempt = (entry == state.wake_attempts.end() ? 0 : entry->second.attempts) + 1;
    runner.log(LogLevel::info,
               concat({"▲ ", assignee, " ", verdict.reason_text, ": pido levantarlo (intento ",
                       std::to_string(attempt), " de 2)."}));
    state.wake_attempts[assignee] = WakeAttempt{attempt, clock.now()};
  }
  // True only when this watch added someone to gave_up.
  return gave_up;
}

void decide_round(const Runner& runner, const std::string& id) {
  report_activity(runner, RunnerState::thinking, id, "redacta la decisión de la ronda");
  runner.log(LogLevel::think, "◆ margen agotado: redacto la decisión como líder…");

  // Every failure becomes one string error, so the single branch below logs and reports all of
  // them.
  auto decision = [&]() -> std::expected<std::string, std::string> {
    // Decided from an unreadable read, the round would end on nothing said.
    auto answer =
        conversation_read(runner.client.call_answered(bus::kConvRead, bus::conv_read(id)));
    if (!answer) return std::unexpected(answer.error().display());
    PromptInput input{.alias = runner.alias,
                      .conversation = std::move(answer->conversation),
                      .messages = std::move(answer->messages),
                      .role = runner.agent.role};
    std::string prompt = build_prompt(input);
    prompt += kDecisionRequest;

    auto output =
        run_provider(runner.invocation, prompt, runner.work_dir, runner.alias, runner.timeout_secs,
                     ProviderRunContext{&runner.app.clock, runner.app.shutdown});
    if (!output) return std::unexpected(output.error());
    // The model's text is cleaned before the pass check and before being cut to kMaxDecisionChars
    // characters.
    std::string text = clean_answer(std::move(*output));
    // A pass answer is not a decision, and nothing is sent to the service.
    if (is_pass(text)) return std::unexpected(std::string("el modelo no propuso una decisión"));

    // An answer without the decision's seq does not show that it was recorded.
    auto decided = new_message_seq(runner.client.call_answered(
        bus::kConvDecide, bus::conv_decide(id, take_chars(text, kMaxDecisionChars))));
    if (!decided) return std::unexpected(decided.error().display());
    return std::move(*decided);
  }();

  // Activity is reported on both paths: idle on success, and error with the failure text
  // otherwise.
  if (decision) {
    runner.log(LogLevel::ok, concat({"✔ decisión registrada (#", *decision, ")."}));
    report_activity(runner, RunnerState::idle, id, "registró la decisión");
  } else {
    runner.log(LogLevel::error, "✖ no pude registrar la decisión: " + decision.error());
    report_activity(runner, RunnerState::error, id, "decisión: " + decision.error());
  }
}

}  // namespace tw
