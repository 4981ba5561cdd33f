/*
 * Drives the simulated person against the fake service. step() turns a share of the requests seen
 * since the last call into scripted faults, reads the new keyed posts to mark answers, then
 * settles each asker whose mention was answered or ran past kAnswerLimit and posts a new mention
 * once its pause is over. see_answers() updates both the askers' answered flags and the overdue
 * list that step() grows, and tally_ counts it all for tally_text().
 */
#include "runner/busy_person.h"

#include <algorithm>
#include <charconv>
#include <sstream>

#include "runner/service_process.h"

namespace tw::bench {

using SteadyClock = std::chrono::steady_clock;

// Takes the digits after the last "-s": "bo-r3-s42" gives 42, while "bo-r3-s42x" or a key without
// "-s" gives 0.
std::uint64_t answered_seq(const std::string& key) {
  const auto at = key.rfind("-s");
  if (at == std::string::npos) return 0;
  std::uint64_t seq = 0;
  const char* first = key.data() + at + 2;
  const char* last = key.data() + key.size();
  // from_chars takes no sign or space, and a number too big for uint64_t sets an error, so both
  // give 0.
  auto [end, error] = std::from_chars(first, last, seq);
  return error == std::errc() && end == last ? seq : 0;
}

BusyPerson::BusyPerson(test::FakeService& service, int agents, double fault_share)
    : service_(service), fault_share_(fault_share) {
  for (int i = 0; i < agents; ++i)
    askers_.push_back({.conversation = conversation_of(i), .alias = alias_of(i)});
}

void BusyPerson::see_answers(SteadyTime now) {
  const std::vector<test::KeyedPost> posts = service_.keyed_posts(posts_seen_);
  // Advancing by the number returned makes the next call start after these posts, so each post is
  // looked at once.
  posts_seen_ += posts.size();
  for (const test::KeyedPost& post : posts) {
    const std::uint64_t seq = answered_seq(post.key);
    for (Asker& asker : askers_) {
      if (asker.conversation == post.conversation && asker.alias == post.from &&
          asker.awaited == seq)
        asker.answered = true;
    }
    // Once a mention's own answer is recorded it is skipped, so a repeated answer does not move
    // its time.
    for (OverdueMention& mention : overdue_) {
      if (mention.conversation != post.conversation || mention.alias != post.from ||
          mention.answered)
        continue;
      if (mention.seq == seq) {
        mention.answered = now;
        mention.answer_seq = post.seq;
      } else if (!mention.next_answer_at) {
        mention.next_answered = seq;
        mention.next_answer_at = now;
      }
    }
  }
}

test::Reply BusyPerson::some_fault() {
  // One of five faults, picked by the remainder of the raw draw.
  switch (random_() % 5) {
    case 0:
      return test::Reply::error(500, "Error interno.");
    case 1:
      return test::Reply::dropped();
    case 2:
      return test::Reply::raw(200, "<html><body>Un momento…</body></html>", "text/html");
    case 3:
      // No "conversations", "conversation", "messages" or "seq".
      return test::Reply::json_body(200, {{"ok", true}});
    default:
      return test::Reply::cut_model_answer();
  }
}

void BusyPerson::step() {
  // Faults for a share of the requests of the last moment, taken by the
  // next ones.
  const std::size_t requests = service_.request_count();
  // Cleared right after counting, so the next step counts only newer requests.
  service_.clear_requests();
  for (std::size_t r = 0; r < requests; ++r) {
    // Each request draws a fault with chance fault_share_; with 0.05 that is about one in 20.
    if (share_(random_) >= fault_share_) continue;
    // Scripted for whatever request comes next, not for the one counted.
    service_.script(test::kAnyAction, some_fault());
    ++tally_.faults;
  }
  const auto now = SteadyClock::now();
  see_answers(now);
  for (Asker& asker : askers_) {
    if (asker.awaited != 0) {
      // Not answered and under the limit: keep waiting.
      if (!asker.answered && now - asker.asked < kAnswerLimit) continue;
      if (asker.answered) {
        ++tally_.answered;
        const auto took = now - asker.asked;
        tally_.slowest = std::max(tally_.slowest, took);
        // A 25 s answer finds the 30 s bound, index 1; one over 90 s, answered in time but seen in
        // a later step, finds no bound and is clamped to index 3.
        const auto bound = std::find_if(kDelayBounds.begin(), kDelayBounds.end(),
                                        [&](auto limit) { return took <= limit; });
        ++tally_.by_delay[std::min<std::size_t>(bound - kDelayBounds.begin(),
                                                kDelayBounds.size() - 1)];
      } else {
        // She moves on, but the mention stays watched.
        ++tally_.unanswered;
        overdue_.push_back({.alias = asker.alias,
                            .conversation = asker.conversation,
                            .seq = asker.awaited,
                            .said = asker.asked});
      }
      asker.awaited = 0;
      asker.answered = false;
      // Pause of 2000 to 6000 ms before the next mention.
      asker.next = now + std::chrono::milliseconds(pause_ms_(random_));
    }
    // A new asker's next is the clock's epoch, so it asks on the first step.
    if (now < asker.next) continue;
    ++asker.count;
    // About 30% of mentions follow a note that mentions no agent.
    if (share_(random_) < 0.3)
      service_.add_message(asker.conversation, "ana",
                           "Apunte " + std::to_string(asker.count) + " para @nadie.");
    // The seq the service gives this message is what answered_seq() must return from the agent's
    // answer key.
    asker.awaited = service_.add_message(
        asker.conversation, "ana",
        "@" + asker.alias + " pregunta " + std::to_string(asker.count) + ": ¿qué opinas?");
    asker.asked = now;
    ++tally_.asked;
    // Records, once per overdue mention, the first new question in its conversation after it went
    // overdue.
    for (OverdueMention& mention : overdue_) {
      if (mention.conversation == asker.conversation && !mention.asked_again)
        mention.asked_again = now;
    }
  }
}

long BusyPerson::in_flight() const {
  return std::count_if(askers_.begin(), askers_.end(),
                       [](const Asker& asker) { return asker.awaited != 0; });
}

std::string BusyPerson::tally_text() const {
  std::ostringstream text;
  text << tally_.asked << " " << tally_.answered << " " << tally_.unanswered << " " << tally_.faults
       << " " << std::chrono::duration_cast<std::chrono::milliseconds>(tally_.slowest).count();
  for (long count : tally_.by_delay) text << " " << count;
  return text.str();
}

}  // namespace tw::bench
