// A dispatcher over a fake service, an in-memory credential store, a fake
// registry and a scratch settings folder, for the command tests.
#pragma once

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/command_dispatcher.h"
#include "config/credentials.h"
#include "support/fake_registry.h"
#include "support/fake_service.h"
#include "support/linked_computer.h"
#include "support/memory_credential_store.h"
#include "support/scratch_folder.h"

namespace tw::test {

// The host's browser opener, reduced to a record of what it was asked.
class ListOpener final : public UrlOpener {
 public:
  bool open_url(const std::string& url) override {
    std::lock_guard lock(mutex_);
    opened.push_back(url);
    return true;
  }
  std::mutex mutex_;
  std::vector<std::string> opened;
};

class CommandTest : public ::testing::Test {
 protected:
  CommandTest()
      : state_(scratch_ / "tamberlowick.json", config_for(service_), store_),
        dispatcher_(CommandContext{.state = state_,
                                   .registry = registry_,
                                   .opener = opener_,
                                   .api = {.timeout = std::chrono::milliseconds(2000)},
                                   .store_codex = [] { return std::optional<std::string>{}; }},
                    runner_) {}
  ~CommandTest() override { runner_.wait_idle(); }

  static AppConfig config_for(const FakeService& service) {
    AppConfig config;
    config.server = service.base_url();
    return config;
  }

  // Dispatches like the host does and waits for the reply.
  CommandOutcome call(std::string_view name, json arguments = json::object()) {
    auto promise = std::make_shared<std::promise<CommandOutcome>>();
    auto answered = promise->get_future();
    dispatcher_.dispatch(name, std::move(arguments), [promise](CommandOutcome outcome) {
      promise->set_value(std::move(outcome));
    });
    return answered.get();
  }

  // Links this computer: an account for the configured server and its token.
  std::string link_here() {
    return link_computer(service_, state_, store_);
  }

  ScratchFolder scratch_;
  MemoryCredentialStore store_;
  FakeService service_;
  AppState state_;
  FakeRegistry registry_;
  ListOpener opener_;
  CommandRunner runner_;
  CommandDispatcher dispatcher_;
};

}  // namespace tw::test
