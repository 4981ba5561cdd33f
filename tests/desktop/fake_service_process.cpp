// The fake orchestration service as a process of its own, for the checks that
// run the real program (its own keyring, settings folder and window) against
// it. At start it seeds the world of a linked computer: the owner "ana", this
// computer's device, the echo agent "eco" and the conversation
// "charla-de-prueba" where both talk; it stores the device token and the
// agent's key in the session's keyring through the program's own credential
// store, and writes the settings file (linked account, "eco" started at
// start) into the folder named by its one argument. Then it prints one JSON
// line, {"server": url}, and answers one command per line of standard input
// with one JSON line, until "quit" or the end of its input:
//   mention TEXT    ana writes "@eco TEXT" in the conversation -> {"seq": n}
//   answered N      -> {"answered": whether eco wrote after message N}
//   slow ACTION MS  every later request of ACTION is answered MS later
//   hold-activity   every later "activity" report is held until "release"
//   await-activity STATE S
//                   -> {"seen": whether an "activity" report of that state
//                      came, before or within S seconds}
//   release         ends every held or slowed answer -> {}
//   counts          -> {action: requests received, "board-reads": the
//                      conversation's reads made with the device token,
//                      that is by the board rather than by the agent}
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "config/credentials.h"
#include "config/settings_file.h"
#include "platform/secret_service_store.h"
#include "support/fake_service.h"
#include "support/scratch_folder.h"

namespace tw::test {
namespace {

constexpr const char* kAgent = "eco";
constexpr const char* kConversation = "charla-de-prueba";

void say(const json& line) {
  std::cout << json_dump(line) << std::endl;
}

int fail(const std::string& why) {
  std::fprintf(stderr, "fake service: %s\n", why.c_str());
  return 2;
}

bool answered_after(FakeService& service, std::uint64_t seq) {
  const auto conversation = service.conversation(kConversation);
  if (!conversation) return false;
  for (const auto& message : conversation->messages) {
    if (message.seq > seq && message.from == kAgent) return true;
  }
  return false;
}

bool activity_reported(FakeService& service, std::string_view state) {
  for (const auto& request : service.requests_for("activity")) {
    if (json_str(request.json_body(), "state") == state) return true;
  }
  return false;
}

int run(const std::filesystem::path& settings_folder) {
  FakeService service;
  const std::string key = service.add_agent(kAgent, "echo");
  const std::string device_token = service.add_device("PC de prueba");
  std::string device_id;
  for (const auto& device : service.devices()) {
    if (device.token == device_token) device_id = device.device_id;
  }
  service.add_conversation(
      {.id = kConversation, .title = "Charla de prueba", .members = {kAgent}, .max_turns = 0});
  service.add_message(kConversation, "ana", "Hola, ¿qué tal va todo?");
  // An hour old: the agent starts after it and answers only what comes later.
  service.advance(std::chrono::hours(1));

  SecretServiceStore keyring;
  if (auto stored = store_device_token(keyring, device_token); !stored)
    return fail("the device token was not stored: " + stored.error());
  if (auto stored = store_agent_key(keyring, kAgent, key); !stored)
    return fail("the agent's key was not stored: " + stored.error());

  AppConfig config;
  config.server = service.base_url();
  config.account = Account{.alias = "ana",
                           .name = "Ana",
                           .email = "ana@example.test",
                           .role = "owner",
                           .deviceId = device_id,
                           .server = config.server};
  config.agents = {AgentConfig{.alias = kAgent, .provider = "echo", .autostart = true}};
  std::filesystem::create_directories(settings_folder);
  write_test_file(settings_folder / kSettingsFileName, settings_text(config));

  say(json{{"server", service.base_url()}});

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    std::string rest;
    std::getline(words >> std::ws, rest);
    if (command == "quit") break;
    if (command == "mention") {
      say(json{{"seq", service.add_message(kConversation, "ana",
                                           std::string("@") + kAgent + " " + rest)}});
    } else if (command == "answered") {
      say(json{{"answered", answered_after(service, std::stoull(rest))}});
    } else if (command == "slow") {
      std::istringstream parts(rest);
      std::string action;
      long long ms = 0;
      parts >> action >> ms;
      service.script_always(action, Reply::model_after(std::chrono::milliseconds(ms)));
      say(json::object());
    } else if (command == "hold-activity") {
      service.script_always("activity", Reply::model_after(std::chrono::milliseconds::max()));
      say(json::object());
    } else if (command == "await-activity") {
      std::istringstream parts(rest);
      std::string state;
      int secs = 0;
      parts >> state >> secs;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
      bool seen = activity_reported(service, state);
      while (!seen && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        seen = activity_reported(service, state);
      }
      say(json{{"seen", seen}});
    } else if (command == "release") {
      service.clear_scripts();
      service.release();
      say(json::object());
    } else if (command == "counts") {
      std::map<std::string, int> counts;
      for (const auto& request : service.requests()) {
        ++counts[request.action()];
        if (request.action() == "conv-read" &&
            request.header("Authorization") == "Bearer " + device_token &&
            json_str(request.json_body(), "id") == kConversation)
          ++counts["board-reads"];
      }
      say(json(counts));
    } else {
      say(json{{"error", "unknown command " + command}});
    }
  }
  service.release();
  return 0;
}

}  // namespace
}  // namespace tw::test

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SETTINGS_FOLDER\n", argv[0]);
    return 2;
  }
  try {
    return tw::test::run(argv[1]);
  } catch (const std::exception& failure) {
    return tw::test::fail(failure.what());
  }
}
