// The person of the busy benchmarks, inside the fake service's process: in
// each agent's conversation she mentions the agent, waits for its answer (at
// most kAnswerLimit), pauses 2 to 6 s and asks again, now and then after a
// note for nobody, which the agent must leave; and she has about one bus
// request in 20 (of any action: the listing, a conversation's read, a
// leader's watch read, a post) get a server error, a dropped connection, a
// 200 whose body is not JSON or a 200 JSON answer without what the action
// answers (the request not acted on), or an answer cut in half, not JSON (the
// request acted on).
#pragma once

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/fake_service.h"

namespace tw::bench {

inline constexpr auto kAnswerLimit = std::chrono::seconds(90);

struct BusyTally {
  long asked = 0;
  long answered = 0;
  long unanswered = 0;  // not answered within kAnswerLimit
  long faults = 0;
  std::chrono::steady_clock::duration slowest{};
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
  // "asked answered unanswered faults slowest-ms", for the tally's line.
  std::string tally_text() const;

 private:
  struct Asker {
    std::string conversation;
    std::string alias;
    std::uint64_t awaited = 0;  // seq of the mention not answered yet; 0: none
    std::chrono::steady_clock::time_point asked{};
    std::chrono::steady_clock::time_point next{};
    int count = 0;
  };

  bool answered(const Asker& asker) const;
  test::Reply some_fault();

  test::FakeService& service_;
  double fault_share_;
  std::vector<Asker> askers_;
  std::mt19937 random_{20260101};
  std::uniform_real_distribution<double> share_{0.0, 1.0};
  std::uniform_int_distribution<int> pause_ms_{2000, 6000};
  BusyTally tally_;
};

}  // namespace tw::bench
