// The person of the busy benchmarks, inside the fake service's process: in
// each agent's conversation she mentions the agent, waits for its answer (at
// most kAnswerLimit), pauses 2 to 6 s and asks again, now and then after a
// note for nobody, which the agent must leave; and she has about one bus
// request in 20 (of any action: the listing, a conversation's read, a
// leader's watch read, a post) get a server error, a dropped connection, a
// 200 whose body is not JSON or a 200 JSON answer without what the action
// answers (the request not acted on), or an answer cut in half, not JSON (the
// request acted on).
//
// A mention still unanswered after kAnswerLimit is overdue: she asks again,
// but keeps watching it until its own answer comes or the run ends, so the
// run tells an answer that came late from one that never came. Answers are
// found by their key among every post the service took, which a conversation
// kept at its newest messages may already have dropped.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/fake_service.h"

namespace tw::bench {

inline constexpr auto kAnswerLimit = std::chrono::seconds(90);

using SteadyTime = std::chrono::steady_clock::time_point;

// The answers in time counted by how long they took: up to 10, 30, 60 and
// 90 s (each bound's own count, not the ones below it).
inline constexpr std::array<std::chrono::seconds, 4> kDelayBounds{
    std::chrono::seconds(10), std::chrono::seconds(30), std::chrono::seconds(60), kAnswerLimit};

struct BusyTally {
  long asked = 0;
  long answered = 0;    // within kAnswerLimit
  long unanswered = 0;  // not answered within kAnswerLimit (overdue)
  long faults = 0;
  std::chrono::steady_clock::duration slowest{};  // of those answered in time
  std::array<long, kDelayBounds.size()> by_delay{};
};

// A mention that went unanswered past kAnswerLimit, and what became of it.
struct OverdueMention {
  std::string alias;
  std::string conversation;
  std::uint64_t seq = 0;
  SteadyTime said{};
  // When its own answer (its key) was seen, and that answer's seq.
  std::optional<SteadyTime> answered;
  std::uint64_t answer_seq = 0;
  // The agent's first answer to another message of the conversation after
  // this one was said: the seq it answered and when it was seen. An agent
  // answers the newest mention it finds, so an answer to a later one while
  // this one waits tells that this one was passed over.
  std::uint64_t next_answered = 0;
  std::optional<SteadyTime> next_answer_at;
  // When she asked again in that conversation, having moved on.
  std::optional<SteadyTime> asked_again;
};

class BusyPerson {
 public:
  // Asks in conversation_of(i) for alias_of(i), i < agents.
  BusyPerson(test::FakeService& service, int agents, double fault_share);

  // One look at the service: faults for a share of the requests received
  // since the last look, answers checked, mentions made. The service's
  // record of requests is dropped each time, or it would grow all run.
  void step();

  const BusyTally& tally() const { return tally_; }
  // "asked answered unanswered faults slowest-ms" and the by_delay counts,
  // for the tally's line.
  std::string tally_text() const;
  // Every mention that went overdue, in the order they did; those with
  // `answered` were late, the others not answered (yet).
  const std::vector<OverdueMention>& overdue() const { return overdue_; }
  // The mentions asked and not yet answered nor overdue.
  long in_flight() const;

 private:
  struct Asker {
    std::string conversation;
    std::string alias;
    std::uint64_t awaited = 0;  // seq of the mention not answered yet; 0: none
    bool answered = false;      // its answer was seen
    SteadyTime asked{};
    SteadyTime next{};
    int count = 0;
  };

  // Takes the posts the service took since the last look.
  void see_answers(SteadyTime now);
  test::Reply some_fault();

  test::FakeService& service_;
  double fault_share_;
  std::vector<Asker> askers_;
  std::vector<OverdueMention> overdue_;
  std::size_t posts_seen_ = 0;
  std::mt19937 random_{20260101};
  std::uniform_real_distribution<double> share_{0.0, 1.0};
  std::uniform_int_distribution<int> pause_ms_{2000, 6000};
  BusyTally tally_;
};

// The message seq an answer's key "{alias}-r{round}-s{seq}" names; 0 when
// the key has none.
std::uint64_t answered_seq(const std::string& key);

}  // namespace tw::bench
