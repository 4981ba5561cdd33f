#include "config/config_view.h"

#include <gtest/gtest.h>

#include "config/credentials.h"
#include "support/memory_credential_store.h"

namespace tw {
namespace {

const std::string kKey = "tmk_" + std::string(40, 'k');

class ConfigViewTest : public ::testing::Test {
 protected:
  ConfigViewTest() : state_("/nonexistent/tamberlowick.json", AppConfig{}, credentials_) {}

  void set_config(AppConfig config) {
    std::lock_guard lock(state_.config_mutex);
    state_.config = std::move(config);
  }
  ConfigView view() { return config_view(state_, "PC test"); }

  test::MemoryCredentialStore credentials_;
  AppState state_;
};

TEST_F(ConfigViewTest, WithNothingConfiguredTheAnswerIsExact) {
  EXPECT_EQ(write_config_view(view()),
            R"({"server":"https://orquestador.tamberlowick.app","codexBin":"","agents":[],)"
            R"("account":null,"computer":"PC test"})");
}

TEST_F(ConfigViewTest, ShowsAgentsWithKeyAndRunningInDeclarationOrder) {
  AppConfig config;
  config.server = "https://orq.example";
  config.codexBin = "/bin/codex";
  config.agents = {AgentConfig{.alias = "zed",
                               .provider = "claude",
                               .model = "m",
                               .conversation = "c",
                               .folders = {"/a", "/b"},
                               .mode = "read",
                               .role = "dice \"hola\"",
                               .lead = true,
                               .autostart = false,
                               .web = true,
                               .everySecs = 5,
                               .timeoutSecs = 60},
                   AgentConfig{.alias = "amy", .provider = "echo"}};
  config.account = Account{.alias = "u",
                           .name = "N",
                           .email = "e@x",
                           .role = "r",
                           .deviceId = "d",
                           .server = "https://orq.example"};
  set_config(config);
  ASSERT_TRUE(store_agent_key(credentials_, "zed", kKey).has_value());
  ASSERT_TRUE(store_device_token(credentials_, "tmd_token").has_value());
  state_.runners.emplace("amy", StopSender{});

  EXPECT_EQ(
      write_config_view(view()),
      R"({"server":"https://orq.example","codexBin":"/bin/codex","agents":[)"
      R"({"alias":"zed","provider":"claude","model":"m","conversation":"c","folders":["/a","/b"],)"
      R"("mode":"read","role":"dice \"hola\"","lead":true,"autostart":false,"web":true,)"
      R"("everySecs":5,"timeoutSecs":60,"hasKey":true,"running":false},)"
      R"({"alias":"amy","provider":"echo","model":"","conversation":"","folders":[],)"
      R"("mode":"chat","role":"","lead":false,"autostart":true,"web":false,)"
      R"("everySecs":4,"timeoutSecs":600,"hasKey":false,"running":true}],)"
      R"("account":{"alias":"u","name":"N","email":"e@x","role":"r","deviceId":"d",)"
      R"("server":"https://orq.example"},"computer":"PC test"})");
}

TEST_F(ConfigViewTest, TheAccountShowsOnlyWhileTheLinkCounts) {
  struct Case {
    const char* name;
    std::string account_server;
    bool token_stored;
    bool keyring_locked;
    bool shown;
  };
  const Case cases[] = {
      {"same server, token stored", "https://orq.example", true, false, true},
      {"another server", "https://other.example", true, false, false},
      {"same server with a trailing slash", "https://orq.example/", true, false, false},
      {"token missing", "https://orq.example", false, false, false},
      {"token unreadable", "https://orq.example", true, true, false},
  };
  for (const auto& c : cases) {
    test::MemoryCredentialStore credentials;
    AppState state(
        "/nonexistent/tamberlowick.json",
        AppConfig{.server = "https://orq.example",
                  .account = Account{.alias = "u", .deviceId = "d", .server = c.account_server}},
        credentials);
    if (c.token_stored) {
      ASSERT_TRUE(store_device_token(credentials, "tmd_t").has_value());
    }
    credentials.set_locked(c.keyring_locked);
    auto shown = config_view(state, "PC test");
    EXPECT_EQ(shown.account.has_value(), c.shown) << c.name;
  }
  // With no account there is nothing to show, token or not.
  ASSERT_TRUE(store_device_token(credentials_, "tmd_t").has_value());
  EXPECT_FALSE(view().account.has_value());
}

TEST_F(ConfigViewTest, KeysAndRegistryAreReadAnewForEveryView) {
  set_config(AppConfig{.agents = {AgentConfig{.alias = "ana", .provider = "echo"},
                                  AgentConfig{.alias = "ana", .provider = "claude"}}});
  ASSERT_TRUE(store_agent_key(credentials_, "ana", kKey).has_value());
  state_.runners.emplace("ana", StopSender{});
  auto before = view();
  ASSERT_EQ(before.agents.size(), 2u);  // duplicates from an edited file both show
  for (const auto& agent : before.agents) {
    EXPECT_TRUE(agent.hasKey);
    EXPECT_TRUE(agent.running);
  }

  credentials_.set_locked(true);  // a locked keyring shows no key
  for (const auto& agent : view().agents) EXPECT_FALSE(agent.hasKey);
  credentials_.set_locked(false);

  delete_secret(credentials_, "ana");  // deleted outside the program
  state_.runners.erase("ana");
  auto after = view();
  for (const auto& agent : after.agents) {
    EXPECT_FALSE(agent.hasKey);
    EXPECT_FALSE(agent.running);
  }
}

// A store that notes which locks of the state are held while it is asked.
class LockProbeStore final : public CredentialStore {
 public:
  explicit LockProbeStore(AppState*& state) : state_(state) {}
  std::optional<std::string> read(std::string_view) override {
    ++reads;
    return "tmd_x";
  }
  std::set<std::string, std::less<>> stored_users() override {
    bool registry_free = state_->runners_mutex.try_lock();
    if (registry_free) state_->runners_mutex.unlock();
    bool config_free = state_->config_mutex.try_lock();
    if (config_free) state_->config_mutex.unlock();
    locks_free_on_every_search = locks_free_on_every_search && registry_free && config_free;
    ++searches;
    return {"#cuenta", "b"};
  }
  std::expected<void, std::string> store(std::string_view, std::string_view) override { return {}; }
  void remove(std::string_view) override {}

  bool locks_free_on_every_search = true;
  int reads = 0;
  int searches = 0;

 private:
  AppState*& state_;
};

TEST(ConfigView, LooksUpTheKeyringOncePerViewWithNoLockHeld) {
  AppState* state_pointer = nullptr;
  LockProbeStore probe(state_pointer);
  AppState state("/nonexistent/tamberlowick.json",
                 AppConfig{.server = "s",
                           .agents = {AgentConfig{.alias = "a", .provider = "echo"},
                                      AgentConfig{.alias = "b", .provider = "echo"},
                                      AgentConfig{.alias = "c", .provider = "echo"}},
                           .account = Account{.alias = "u", .deviceId = "d", .server = "s"}},
                 probe);
  state_pointer = &state;
  auto shown = config_view(state, "PC test");
  EXPECT_EQ(probe.searches, 1);
  EXPECT_EQ(probe.reads, 0);  // no secret is loaded for a view
  EXPECT_TRUE(probe.locks_free_on_every_search);
  EXPECT_TRUE(shown.account.has_value());
  ASSERT_EQ(shown.agents.size(), 3u);
  EXPECT_FALSE(shown.agents[0].hasKey);
  EXPECT_TRUE(shown.agents[1].hasKey);
  EXPECT_FALSE(shown.agents[2].hasKey);

  // Nothing to look up: no account that counts and no agent.
  AppState empty("/nonexistent/tamberlowick.json",
                 AppConfig{.server = "s",
                           .account = Account{.alias = "u", .deviceId = "d", .server = "other"}},
                 probe);
  state_pointer = &empty;
  EXPECT_FALSE(config_view(empty, "PC test").account.has_value());
  EXPECT_EQ(probe.searches, 1);
}

TEST_F(ConfigViewTest, AsAJsonValueTheKeysComeOutSorted) {
  set_config(AppConfig{.agents = {AgentConfig{.alias = "ana", .provider = "echo"}}});
  EXPECT_EQ(
      json_dump(config_view_json(view())),
      R"({"account":null,"agents":[{"alias":"ana","autostart":true,"conversation":"",)"
      R"("everySecs":4,"folders":[],"hasKey":false,"lead":false,"mode":"chat","model":"",)"
      R"("provider":"echo","role":"","running":false,"timeoutSecs":600,"web":false}],)"
      R"("codexBin":"","computer":"PC test","server":"https://orquestador.tamberlowick.app"})");
}

TEST_F(ConfigViewTest, UsesThisComputersLabelByDefault) {
  EXPECT_TRUE(config_view(state_).computer.starts_with("PC "));
}

}  // namespace
}  // namespace tw
