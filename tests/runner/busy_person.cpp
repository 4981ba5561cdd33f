#include "runner/busy_person.h"

#include <algorithm>
#include <sstream>

#include "runner/service_process.h"

namespace tw::bench {

using SteadyClock = std::chrono::steady_clock;

BusyPerson::BusyPerson(test::FakeService& service, int agents, double fault_share)
    : service_(service), fault_share_(fault_share) {
  for (int i = 0; i < agents; ++i)
    askers_.push_back({.conversation = conversation_of(i), .alias = alias_of(i)});
}

bool BusyPerson::answered(const Asker& asker) const {
  const std::string key = asker.alias + "-r1-s" + std::to_string(asker.awaited);
  auto conversation = service_.conversation(asker.conversation);
  if (!conversation) return false;
  return std::any_of(conversation->messages.begin(), conversation->messages.end(),
                     [&](const test::FakeMessage& m) { return m.key == key; });
}

test::Reply BusyPerson::some_fault() {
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
  service_.clear_requests();
  for (std::size_t r = 0; r < requests; ++r) {
    if (share_(random_) >= fault_share_) continue;
    service_.script(test::kAnyAction, some_fault());
    ++tally_.faults;
  }
  const auto now = SteadyClock::now();
  for (Asker& asker : askers_) {
    if (asker.awaited != 0) {
      const bool done = answered(asker);
      if (!done && now - asker.asked < kAnswerLimit) continue;
      if (done) {
        ++tally_.answered;
        tally_.slowest = std::max(tally_.slowest, now - asker.asked);
      } else {
        ++tally_.unanswered;
      }
      asker.awaited = 0;
      asker.next = now + std::chrono::milliseconds(pause_ms_(random_));
    }
    if (now < asker.next) continue;
    ++asker.count;
    if (share_(random_) < 0.3)
      service_.add_message(asker.conversation, "ana",
                           "Apunte " + std::to_string(asker.count) + " para @nadie.");
    asker.awaited = service_.add_message(
        asker.conversation, "ana",
        "@" + asker.alias + " pregunta " + std::to_string(asker.count) + ": ¿qué opinas?");
    asker.asked = now;
    ++tally_.asked;
  }
}

std::string BusyPerson::tally_text() const {
  std::ostringstream text;
  text << tally_.asked << " " << tally_.answered << " " << tally_.unanswered << " " << tally_.faults
       << " " << std::chrono::duration_cast<std::chrono::milliseconds>(tally_.slowest).count();
  return text.str();
}

}  // namespace tw::bench
