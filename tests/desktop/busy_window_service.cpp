// The fake orchestration service of the busy window benchmark
// (busy_window_bench.py), as a process of its own. At start it seeds the
// world of a linked computer with 10 busy echo agents: the owner "ana", this
// computer's device, the agents "agente-0".."agente-9", each alone with ana in
// its conversation "c-{i}"; every conversation is kept at its newest 40
// messages. It stores the device token and the agents' keys in the session's
// keyring through the program's own credential store and writes the settings
// file (the linked account, the 10 agents started at start, checking every
// 2 s) into the folder named by its first argument. Its clock follows the
// computer's, as the board ages what it shows by that clock: the agents show
// as present and at work, their fresh deliveries turn their cards and send
// messengers, as on a user's board. Its second argument says
// what the board shows first:
//   quiet  "tranquila", where the 10 agents and ana hold 40 notes of ana
//          for nobody, which nobody adds to
//   busy   "c-0", where agente-0 is asked and answers all the time
//   off    nothing: the computer is not linked, so the window shows no board
// A third argument, between 0 and 1, sets the share of faulty requests (one
// in 20 by default).
// Then it prints one JSON line, {"server": url}, and runs the busy person
// (runner/busy_person.h) with its faults, answering one command per line of
// standard input with one JSON line, until "quit" or the end of its input:
//   tally  -> {"asked", "answered", "unanswered", "faults", "slowestMs",
//             "byDelay": the answers in time counted by delay, up to 10,
//             30, 60 and 90 s,
//             "boardReads": reads of the shown conversation made with the
//             device token (by the board rather than by an agent),
//             "shownMessages": messages ever written to the shown
//             conversation, which is what the board's thread holds}
//   mentions -> {"overdue": every mention not answered within 90 s, each
//             {"alias", "conversation", "seq", "said", "answered" (null
//             while it is not), "answerSeq", "nextAnswered" (the seq the
//             agent's next answer in that conversation answered, 0 for
//             none), "nextAnswerAt" (or null), "askedAgain" (when ana
//             asked again in that conversation, or null)}, times in seconds since
//             1970 by the computer's clock; "inFlight": mentions awaiting
//             their answer, not yet overdue}
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "config/credentials.h"
#include "config/settings_file.h"
#include "platform/secret_service_store.h"
#include "runner/busy_person.h"
#include "runner/service_process.h"
#include "support/fake_service.h"

namespace tw::test {
namespace {

constexpr int kAgents = 10;
constexpr std::uint64_t kEverySecs = 2;
constexpr std::size_t kConversationLength = 40;
constexpr double kFaultShare = 0.05;
constexpr const char* kQuiet = "tranquila";

void say(const json& line) {
  std::cout << json_dump(line) << std::endl;
}

int fail(const std::string& why) {
  std::fprintf(stderr, "busy window service: %s\n", why.c_str());
  return 2;
}

// The lines of standard input, without blocking longer than a given wait.
class CommandLines {
 public:
  // The next whole line within `wait`; false with nothing (yet). `ended`
  // turns true at the end of the input.
  bool next(std::string& line, std::chrono::milliseconds wait) {
    if (take(line)) return true;
    if (ended) return false;
    pollfd watched{STDIN_FILENO, POLLIN, 0};
    if (poll(&watched, 1, static_cast<int>(wait.count())) <= 0) return false;
    char chunk[512];
    const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
    if (n <= 0) {
      ended = true;
      return false;
    }
    pending_.append(chunk, static_cast<std::size_t>(n));
    return take(line);
  }

  bool ended = false;

 private:
  bool take(std::string& line) {
    const auto end = pending_.find('\n');
    if (end == std::string::npos) return false;
    line = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    return true;
  }

  std::string pending_;
};

// A time of the steady clock as seconds since 1970 by the computer's clock.
double wall_seconds(bench::SteadyTime at) {
  const auto ago = std::chrono::steady_clock::now() - at;
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch() - ago)
      .count();
}

json wall_or_null(const std::optional<bench::SteadyTime>& at) {
  return at ? json(wall_seconds(*at)) : json();
}

json mentions_of(const bench::BusyPerson& person) {
  json overdue = json::array();
  for (const bench::OverdueMention& m : person.overdue()) {
    overdue.push_back({{"alias", m.alias},
                       {"conversation", m.conversation},
                       {"seq", m.seq},
                       {"said", wall_seconds(m.said)},
                       {"answered", wall_or_null(m.answered)},
                       {"answerSeq", m.answer_seq},
                       {"nextAnswered", m.next_answered},
                       {"nextAnswerAt", wall_or_null(m.next_answer_at)},
                       {"askedAgain", wall_or_null(m.asked_again)}});
  }
  return json{{"overdue", std::move(overdue)}, {"inFlight", person.in_flight()}};
}

// Moves the service's clock up to the computer's, in whole seconds.
void keep_up_with_the_wall_clock(FakeService& service) {
  const std::int64_t wall = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
  if (wall > service.now()) service.advance(std::chrono::seconds(wall - service.now()));
}

int run(const std::filesystem::path& settings_folder, const std::string& board,
        double fault_share) {
  if (board != "busy" && board != "quiet" && board != "off")
    return fail("the board is busy, quiet or off, not " + board);
  FakeService service;
  service.keep_last_messages(kConversationLength);
  keep_up_with_the_wall_clock(service);
  SecretServiceStore keyring;
  AppConfig config;
  config.server = service.base_url();

  std::vector<std::string> aliases;
  for (int i = 0; i < kAgents; ++i) {
    const std::string alias = bench::alias_of(i);
    const std::string key = service.add_agent(alias);
    if (auto stored = store_agent_key(keyring, alias, key); !stored)
      return fail("the key of " + alias + " was not stored: " + stored.error());
    config.agents.push_back(AgentConfig{
        .alias = alias, .provider = "echo", .autostart = true, .everySecs = kEverySecs});
    aliases.push_back(alias);
  }
  std::string shown = bench::conversation_of(0);
  if (board == "quiet") {
    // Listed first, so the board opens on it; its map shows the 10 agents at
    // work elsewhere. A note for nobody is left by every agent.
    shown = kQuiet;
    service.add_conversation({.id = kQuiet, .title = "Tranquila", .members = aliases});
    for (std::size_t i = 1; i <= kConversationLength; ++i)
      service.add_message(kQuiet, "ana", "Nota " + std::to_string(i) + " para @nadie.");
  }
  for (int i = 0; i < kAgents; ++i) {
    service.add_conversation({.id = bench::conversation_of(i),
                              .title = "Conversación " + std::to_string(i),
                              .members = {aliases[static_cast<std::size_t>(i)]}});
  }
  std::string device_token;
  if (board != "off") {
    device_token = service.add_device("PC de prueba");
    std::string device_id;
    for (const auto& device : service.devices()) {
      if (device.token == device_token) device_id = device.device_id;
    }
    if (auto stored = store_device_token(keyring, device_token); !stored)
      return fail("the device token was not stored: " + stored.error());
    config.account = Account{.alias = "ana",
                             .name = "Ana",
                             .email = "ana@example.test",
                             .role = "owner",
                             .deviceId = device_id,
                             .server = config.server};
  }
  std::filesystem::create_directories(settings_folder);
  std::ofstream settings(settings_folder / kSettingsFileName, std::ios::binary | std::ios::trunc);
  settings << settings_text(config);
  if (!settings.flush()) return fail("the settings file was not written");
  settings.close();

  say(json{{"server", service.base_url()}});

  bench::BusyPerson person(service, kAgents, fault_share);
  CommandLines commands;
  long board_reads = 0;
  for (;;) {
    std::string line;
    if (commands.next(line, std::chrono::milliseconds(250))) {
      if (line == "quit") break;
      if (line == "tally") {
        const auto& tally = person.tally();
        const auto conversation = service.conversation(shown);
        const std::uint64_t written =
            conversation && !conversation->messages.empty() ? conversation->messages.back().seq : 0;
        say(json{{"asked", tally.asked},
                 {"answered", tally.answered},
                 {"unanswered", tally.unanswered},
                 {"faults", tally.faults},
                 {"slowestMs",
                  std::chrono::duration_cast<std::chrono::milliseconds>(tally.slowest).count()},
                 {"byDelay", tally.by_delay},
                 {"boardReads", board_reads},
                 {"shownMessages", written}});
      } else if (line == "mentions") {
        say(mentions_of(person));
      } else {
        say(json{{"error", "unknown command " + line}});
      }
      continue;
    }
    if (commands.ended) break;
    // Before the person drops the service's record of requests.
    if (!device_token.empty()) {
      for (const auto& request : service.requests()) {
        if (request.action() == "conv-read" &&
            request.header("Authorization") == "Bearer " + device_token &&
            json_str(request.json_body(), "id") == shown)
          ++board_reads;
      }
    }
    keep_up_with_the_wall_clock(service);
    person.step();
  }
  service.release();
  return 0;
}

}  // namespace
}  // namespace tw::test

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s SETTINGS_FOLDER busy|quiet|off [FAULT_SHARE]\n", argv[0]);
    return 2;
  }
  try {
    const double fault_share =
        argc == 4 ? std::clamp(std::atof(argv[3]), 0.0, 1.0) : tw::test::kFaultShare;
    return tw::test::run(argv[1], argv[2], fault_share);
  } catch (const std::exception& failure) {
    return tw::test::fail(failure.what());
  }
}
