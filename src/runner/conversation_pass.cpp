#include "runner/conversation_pass.h"

#include <chrono>
#include <variant>

#include "api/bus_actions.h"
#include "prompt/assignment.h"
#include "prompt/attachments.h"
#include "prompt/turn_prompt.h"
#include "provider/run_provider.h"
#include "runner/answer.h"
#include "runner/bus_answers.h"
#include "runner/leader.h"
#include "runner/message_choice.h"
#include "util/json.h"
#include "util/text.h"
#include "util/utf8.h"
#include "web/web_step.h"

namespace tw {

namespace {

// Posts of an answer made without a verdict after which it counts as late:
// the agent is reported in error, and a newer message to answer replaces it.
constexpr int kPostsOnItsWay = 4;
// The wait before an unsent answer is posted again, doubled after each post
// up to its limit: a service that keeps failing gets one post a minute.
constexpr std::chrono::seconds kFirstPostWait{10};
constexpr std::chrono::seconds kLongestPostWait{60};
// The echo of a received message shows its first line, at most this long.
constexpr std::size_t kEchoChars = 140;

// The first line of a text (a carriage return before the break dropped), cut
// for the echo.
std::string first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.size() < text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  return take_chars(line, kEchoChars);
}

// No answer, a server error, a time-out or "too many requests": the post may
// still land, or be taken, if sent again later. An answer without the new
// message's seq may hide a post that landed: sent again with its key, it
// brings that seq, which tells the run's late answers from its last word.
bool worth_resending(const ApiError& error) {
  return error.status == 0 || error.status == 408 || error.status == 429 || error.status >= 500 ||
         is_unreadable(error);
}

// What one pass learned of the turn its conversation is owed. A pass can end
// anywhere (a read that fails or cannot be read, the watch's read, a post);
// owed_turn() alone turns what it learned into the memory's turn_due.
struct TurnFacts {
  // From a readable read of the pass: the message due among the new ones, the
  // distribution whose assignees the watch gave up on, or the message whose
  // unsent answer the read made stale.
  std::optional<std::string> due;
  // A readable read showed the conversation decided or its turns used up:
  // nothing is owed until a person writes.
  bool waits_for_a_person = false;
  // A turn got past its own read: it chose nothing, or it played.
  bool turn_read = false;
};

// The turn the conversation is owed after a pass. It is kept through any pass
// that could not read the conversation: the cursor is already past the
// message, so nothing new would bring the turn back.
std::optional<std::string> owed_turn(std::optional<std::string> owed, TurnFacts facts) {
  if (facts.waits_for_a_person || facts.turn_read) return std::nullopt;
  if (facts.due) return std::move(facts.due);
  return owed;
}

// The wait after the answer's `posts`-th post without a verdict: the first,
// doubled after each later post up to the longest.
Clock::duration wait_after(int posts) {
  Clock::duration wait = kFirstPostWait;
  for (int post = 1; post < posts && wait < kLongestPostWait; ++post) wait *= 2;
  return std::min<Clock::duration>(wait, kLongestPostWait);
}

// A post that landed: the run remembers it among its answers, and the window
// and the service hear of it.
void delivered(const Runner& runner, const std::string& id, ConversationState& state,
               const std::string& seq) {
  state.answers.posts.insert(seq);
  runner.log(LogLevel::ok, concat({"✔ entregó #", seq, " en «", state.title, "»."}));
  report_activity(runner, RunnerState::idle, id, "entregó #" + seq);
}

// Forgets the unsent answer without a verdict: its message is as unanswered
// as before the turn.
void drop_unsent(ConversationState& state) {
  if (!state.unsent) return;
  state.answers.answered.erase(state.unsent->seq);
  state.unsent.reset();
}

// The note of an agent delivering the answer to message `seq`.
std::string delivering_note(std::string_view seq) {
  return concat({"entrega respuesta a #", seq});
}

// Drops the unsent answer whose turn ends without it, `why` being what
// follows. The log says so: its last failure said it would go again. The
// agent is reported idle, as at the end of any other turn, and is not left
// shown delivering it (or in error, once it was late) until something else
// happens; but while an answer kept `elsewhere` still fails, the agent is
// shown doing that instead, as it was before this turn's report.
void end_unsent(const Runner& runner, const std::optional<std::string>& conversation,
                ConversationState& state, std::string_view why,
                const std::optional<ShownActivity>& elsewhere) {
  if (!state.unsent) return;
  const std::string seq = state.unsent->seq;
  runner.log(LogLevel::info,
             concat({"· respuesta a #", seq, " en «", state.title, "» sin entregar; ", why, "."}));
  const std::string note = concat({"respuesta a #", seq, " sin entregar; ", why});
  drop_unsent(state);
  if (elsewhere)
    report_activity(runner, elsewhere->state, elsewhere->conversation, elsewhere->note);
  else
    report_activity(runner, RunnerState::idle, conversation, note);
}

std::unexpected<PassFailure> failed(ApiError error, std::string resend = {}) {
  return std::unexpected(PassFailure{std::move(error), std::move(resend)});
}

// What the log line of a failed post adds once its answer is kept: the least
// time before it goes again, all a wait can promise (see PassFailure).
std::string resend_notice(const ConversationState& state, const UnsentAnswer& answer) {
  const auto wait = std::chrono::duration_cast<std::chrono::seconds>(wait_after(answer.posts));
  return concat({"la respuesta a #", answer.seq, " en «", state.title,
                 "» se enviará de nuevo pasados al menos ", std::to_string(wait.count()), " s."});
}

// Posts an answer with its idempotency key and handles the outcome. An answer
// that got no verdict from the service is kept, to be posted again as it is
// at a later pass once its wait is over; the service takes the repeats as one
// post, and the agent's work is neither lost nor made anew. Once it has been
// posted kPostsOnItsWay times the agent is reported in error, so nobody takes
// it for still delivering. One that is refused is dropped.
std::expected<void, PassFailure> post_answer(const Runner& runner, const std::string& id,
                                             ConversationState& state, UnsentAnswer answer) {
  // Answered from now on, so no later turn takes the message up again while
  // its answer may still land.
  if (!answer.seq.empty()) state.answers.answered.insert(answer.seq);
  auto posted = new_message_seq(
      runner.client.call_answered(bus::kConvPost, bus::conv_post(id, answer.text, answer.key)));
  state.unsent.reset();
  if (posted) {
    delivered(runner, id, state, *posted);
    return {};
  }
  const ApiError& error = posted.error();
  if (error.status != 409 && worth_resending(error)) {
    ++answer.posts;
    answer.failure = error.display();
    if (answer.posts == kPostsOnItsWay)
      report_activity(runner, RunnerState::error, id, answer.failure);
    // Counted from after the report, which may take the service's whole time
    // limit: the wait the log line announces starts when that line is written.
    answer.next_post = runner.app.clock.now() + wait_after(answer.posts);
    std::string resend = resend_notice(state, answer);
    state.unsent = std::move(answer);
    return failed(error, std::move(resend));
  }
  // Not delivered: the message is as unanswered as before the turn.
  state.answers.answered.erase(answer.seq);
  if (error.status == 409) {
    runner.log(LogLevel::info, "· el orquestador no aceptó la intervención: " + error.message);
    report_activity(runner, RunnerState::idle, id, "turno rechazado por el orquestador");
    return {};
  }
  report_activity(runner, RunnerState::error, id, error.display());
  return failed(error);
}

// The agent's message among `messages` that is the unsent answer, landed
// though its post got no verdict: the service gives no key back in a read, so
// it is told by its author, its text and its place after the message it
// answers.
const json* landed(std::string_view alias, const UnsentAnswer& answer,
                   std::span<const json> messages) {
  const std::uint64_t answered = seq_number(answer.seq);
  for (const json& message : messages) {
    if (json_str(message, "from") == alias && json_str(message, "text") == answer.text &&
        seq_number(json_str(message, "seq")) > answered)
      return &message;
  }
  return nullptr;
}

// What a readable read of the pass tells of the unsent answer before it is
// posted again: it landed (delivered, said once), or the conversation moved on
// past it. A conversation decided or out of turns would refuse it. In a new
// round it is stale (its key is the old round's): its message is owed a turn
// of the new round instead, whose "seq" is returned.
std::optional<std::string> settle_unsent(const Runner& runner, const std::string& id,
                                         ConversationState& state, const ReadAnswer& read,
                                         bool takes_turns,
                                         const std::optional<ShownActivity>& elsewhere) {
  if (!state.unsent) return std::nullopt;
  if (const json* message = landed(runner.alias, *state.unsent, read.messages)) {
    state.unsent.reset();
    delivered(runner, id, state, json_str(*message, "seq"));
    return std::nullopt;
  }
  if (!takes_turns) {
    end_unsent(runner, id, state, "espera a una persona", elsewhere);
    return std::nullopt;
  }
  if (json_i64(read.conversation, "round") == state.unsent->round) return std::nullopt;
  std::string owed = state.unsent->seq;
  end_unsent(runner, id, state, "empezó una ronda nueva", elsewhere);
  return owed;
}

struct TurnInput {
  const std::string& id;
  bool leader = false;
  bool gave_up_in_watch = false;
};

std::optional<std::vector<std::string>> turn_attachments(const Runner& runner,
                                                         std::span<const json> messages,
                                                         const std::vector<std::string>& folders,
                                                         std::size_t assignment_from) {
  if (runner.agent.mode != "attach") return std::nullopt;
  bool ollama = std::holds_alternative<OllamaInvocation>(runner.invocation);
  AttachmentBudget budget = ollama ? kOllamaAttachmentBudget : kDefaultAttachmentBudget;
  auto blocks = build_attachments(runner.alias, messages, folders, budget.per_file_cap,
                                  budget.total, assignment_from);
  runner.log(LogLevel::info,
             concat({"· adjunta ", std::to_string(blocks.size()), " archivo(s) en solo lectura."}));
  return blocks;
}

std::optional<std::vector<std::string>> turn_pages(const Runner& runner,
                                                   std::span<const json> messages,
                                                   const json& conversation,
                                                   std::size_t assignment_from) {
  if (!runner.agent.web) return std::nullopt;
  std::size_t budget = runner.agent.provider == "ollama" ? OLLAMA_PAGE_BUDGET : PAGE_BUDGET;
  std::vector<std::string> humans = human_aliases(conversation);
  std::optional<std::string> assignment;
  if (auto found = extract_assignment(runner.alias, messages, assignment_from))
    assignment = std::move(found->text);
  WebContext web = gather_web_pages(runner.app.web, runner.alias, messages, humans, budget,
                                    assignment, runner.app.shutdown);
  for (const auto& note : web.notes) runner.log(LogLevel::info, "· web: " + note);
  return std::move(web.pages);
}

std::expected<void, PassFailure> play_turn(const Runner& runner, const TurnInput& turn,
                                           ConversationState& state, TurnFacts& facts) {
  const std::string& id = turn.id;
  auto answer = conversation_read(runner.client.call_answered(bus::kConvRead, bus::conv_read(id)));
  if (!answer) return failed(std::move(answer.error()));
  facts.turn_read = true;
  ReadAnswer& read = *answer;
  keep_answers_within(state.answers, read.messages);

  // The agent's own newest message does not end the turn by itself: when it is
  // an answer of this run that landed after messages the agent has not
  // answered, the choice finds them.
  const json* message = message_to_answer(runner.alias, read.conversation, read.messages,
                                          state.gave_up, state.answers);
  if (!message) {
    if (turn.gave_up_in_watch && is_from(last_non_system(read.messages), runner.alias) == true) {
      runner.log(LogLevel::info, concat({"· nadie entregó en «", state.title,
                                         "»; espero a que una persona escriba."}));
      report_activity(runner, RunnerState::idle, id,
                      "ningún encargado entregó; espera a una persona");
    }
    return {};
  }
  const std::size_t assignment_from = unanswered_from(runner.alias, read.messages, state.answers);
  const std::string seq = json_str(*message, "seq");
  const std::string from = json_str(*message, "from");

  report_activity(runner, RunnerState::thinking, id, concat({"responde a #", seq, " de ", from}));
  runner.log(LogLevel::think,
             concat({"◆ pensando la respuesta a #", seq, " en «", state.title, "»…"}));

  std::optional<std::vector<std::string>> folders;
  if (runner.agent.mode != "chat") folders = runner.agent.folders;
  auto attachments = turn_attachments(
      runner, read.messages, folders.value_or(std::vector<std::string>{}), assignment_from);
  auto pages = turn_pages(runner, read.messages, read.conversation, assignment_from);

  const std::int64_t round = json_i64(read.conversation, "round");
  PromptInput input{.alias = runner.alias,
                    .conversation = std::move(read.conversation),
                    .messages = std::move(read.messages),
                    .role = runner.agent.role,
                    .folders = std::move(folders),
                    .attachments = std::move(attachments),
                    .pages = std::move(pages),
                    .assignment_from = assignment_from};
  std::string prompt = build_prompt(input);
  if (turn.leader && !state.gave_up.empty()) prompt += gave_up_notice(state.gave_up);

  auto output =
      run_provider(runner.invocation, prompt, runner.work_dir, runner.alias, runner.timeout_secs,
                   ProviderRunContext{&runner.app.clock, runner.app.shutdown});
  // The turn has been played (its due was settled at its read): a failed post
  // is sent again as it is, never worked out anew.
  if (!output) {
    runner.log(LogLevel::error, "✖ " + output.error());
    report_activity(runner, RunnerState::error, id, output.error());
    return {};
  }

  std::string text = clean_answer(std::move(*output));
  if (is_pass(text)) {
    report_activity(runner, RunnerState::passed, id, "sin aporte nuevo a #" + seq);
    runner.log(LogLevel::info, "· paso: nada nuevo que aportar.");
    return {};
  }

  report_activity(runner, RunnerState::replying, id, delivering_note(seq));
  return post_answer(runner, id, state,
                     UnsentAnswer{.text = std::move(text),
                                  .key = post_key(runner.alias, round, seq),
                                  .seq = seq,
                                  .round = round});
}

// The pass itself; conversation_pass() settles the turn owed afterwards.
std::expected<void, PassFailure> pass_over(const Runner& runner, const std::string& id,
                                           ConversationState& state, TurnFacts& facts,
                                           const std::optional<ShownActivity>& elsewhere) {
  auto answer = conversation_read(
      runner.client.call_answered(bus::kConvRead, bus::conv_read(id, state.after)));
  if (!answer) return failed(std::move(answer.error()));
  const ReadAnswer& read = *answer;
  if (!read.messages.empty()) state.after = json_str(read.messages.back(), "seq");

  std::vector<const json*> fresh;
  bool something_to_read = false;
  for (const json& message : read.messages) {
    if (json_str(message, "from") == runner.alias) continue;
    fresh.push_back(&message);
    if (json_str(message, "kind") != "system") something_to_read = true;
  }

  const json& conversation = read.conversation;
  const std::int64_t max_turns = json_i64(conversation, "maxTurns");
  const bool exhausted = max_turns >= 1 && json_i64(conversation, "turnCount") >= max_turns;
  const bool leader = json_str(conversation, "role") == "moderator";
  const bool open = json_str(conversation, "state") == "open";
  std::optional<std::string> stale =
      settle_unsent(runner, id, state, read, open && !exhausted, elsewhere);

  // Settled before the leader's duties: a watch whose read fails still leaves
  // the message that this read brought due.
  facts.waits_for_a_person = !open || exhausted;
  facts.due = message_due(runner.alias, conversation, read.messages, state.gave_up, state.answers);
  if (!facts.due) facts.due = std::move(stale);
  // A late answer is not posted over a newer message to answer: that turn
  // replaces it, made with the whole conversation in view.
  if (state.unsent && state.unsent->posts >= kPostsOnItsWay && (facts.due || state.turn_due))
    end_unsent(runner, id, state, "hay un mensaje más nuevo que responder", elsewhere);

  if (leader && open && exhausted) {
    std::int64_t round = json_i64(conversation, "round");
    if (!state.decided_rounds.contains(round)) {
      // Recorded before trying, so a failed decision is not tried again.
      state.decided_rounds.insert(round);
      decide_round(runner, id);
      return {};
    }
  }

  bool gave_up_in_watch = false;
  if (leader && open && !exhausted) {
    auto now = runner.app.clock.now();
    bool due = !state.last_watch || std::chrono::duration_cast<std::chrono::seconds>(
                                        now - *state.last_watch) >= kWatchSpacing;
    if (due) {
      auto watched = watch_assignees(runner, id, state);
      if (!watched) return failed(std::move(watched.error()));
      gave_up_in_watch = *watched;
      // The leader may now answer without those assignees, whether or not a
      // message of this read calls for it.
      if (gave_up_in_watch && !facts.due) facts.due = state.watched_seq;
    }
  }

  if (!gave_up_in_watch && !something_to_read && !state.turn_due && !facts.due) return {};

  for (const json* message : fresh) {
    runner.log(LogLevel::msg,
               concat({"[", id, "] #", json_str(*message, "seq"), " ", json_str(*message, "from"),
                       ": ", first_line(json_str(*message, "text"))}));
  }

  if (!open) {
    runner.log(LogLevel::info,
               concat({"· «", state.title, "» está decidida; espero a que una persona escriba."}));
    return {};
  }
  if (exhausted) {
    runner.log(LogLevel::info, concat({"· margen agotado en «", state.title,
                                       "»; espero un mensaje de una persona."}));
    return {};
  }
  // The turn waits for the answer on its way: played now, it would answer
  // again what that answer answers, and its post would take the answer's place.
  if (state.unsent) return {};
  return play_turn(runner, TurnInput{id, leader, gave_up_in_watch}, state, facts);
}

// Posts the unsent answer again when its wait is over. It comes after the
// pass's read, which dropped it if it landed or the conversation moved on.
std::expected<void, PassFailure> post_again(const Runner& runner, const std::string& id,
                                            ConversationState& state) {
  if (!state.unsent || runner.app.clock.now() < state.unsent->next_post) return {};
  return post_answer(runner, id, state, *state.unsent);
}

}  // namespace

std::optional<ShownActivity> kept_answer_activity(const std::string& id,
                                                  const ConversationState& state) {
  if (!state.unsent) return std::nullopt;
  if (state.unsent->posts >= kPostsOnItsWay)
    return ShownActivity{RunnerState::error, id, state.unsent->failure};
  return ShownActivity{RunnerState::replying, id, delivering_note(state.unsent->seq)};
}

std::expected<void, PassFailure> conversation_pass(const Runner& runner, const std::string& id,
                                                   ConversationState& state,
                                                   const std::optional<ShownActivity>& elsewhere) {
  TurnFacts facts;
  auto passed = pass_over(runner, id, state, facts, elsewhere);
  if (passed) passed = post_again(runner, id, state);
  state.turn_due = owed_turn(std::move(state.turn_due), std::move(facts));
  return passed;
}

void leave_conversation(const Runner& runner, ConversationState& state,
                        const std::optional<ShownActivity>& elsewhere) {
  end_unsent(runner, std::nullopt, state, "ya no participa", elsewhere);
}

}  // namespace tw
