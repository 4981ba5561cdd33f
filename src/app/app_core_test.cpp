#include "app/app_core.h"

#include <unistd.h>

#include <future>
#include <map>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "config/credentials.h"
#include "config/settings_file.h"
#include "support/fake_clock.h"
#include "support/fake_registry.h"
#include "support/leftover_run.h"
#include "support/memory_credential_store.h"
#include "support/scratch_folder.h"

namespace tw {
namespace {

using test::FakeRegistry;

const std::string kKey = "tmk_" + std::string(40, 'a');

// Forwards to the fake registry and notes, at each start, what the start-up
// had already set up: a log line sent through the runners' events must reach
// the log store, and "control.json" must not exist yet.
class ObservingRegistry final : public AgentRegistry {
 public:
  ObservingRegistry(FakeRegistry& fake, const RunnerServices& services,
                    std::filesystem::path descriptor)
      : fake_(fake), services_(services), descriptor_(std::move(descriptor)) {}

  std::expected<void, std::string> start_runner(const std::string& alias) override {
    emit_runner_log(services_.events, {alias, "▶ arranca " + alias, LogLevel::info});
    const bool descriptor = std::filesystem::exists(descriptor_);
    auto done = fake_.start_runner(alias);
    std::lock_guard lock(mutex_);  // the autostart and the commands start agents
    descriptor_before_start.push_back(descriptor);
    // As the real registry does, a start of a registered agent starts nothing.
    if (done && registered_.insert(alias).second) ++runners_started[alias];
    return done;
  }
  void stop_runner(const std::string& alias) override { fake_.stop_runner(alias); }
  std::expected<void, StartFailure> restart_runner(const std::string& alias) override {
    return fake_.restart_runner(alias);
  }
  std::expected<void, std::string> save_agent(const AgentConfig& agent,
                                              const std::optional<std::string>& key,
                                              const AgentBasis& basis, SaveOrigin origin) override {
    return fake_.save_agent(agent, key, basis, origin);
  }
  std::expected<void, std::string> remove_agent(const std::string& alias,
                                                SaveOrigin origin) override {
    return fake_.remove_agent(alias, origin);
  }
  std::expected<void, std::string> connect_agent(const std::string& alias, const AgentBuild& build,
                                                 bool existing, SaveOrigin origin) override {
    return fake_.connect_agent(alias, build, existing, origin);
  }
  void start_wake_watcher() override { fake_.start_wake_watcher(); }
  void stop_all() override { fake_.stop_all(); }
  bool wait_all_ended(std::chrono::milliseconds limit) override {
    shutdown_seen.push_back(services_.shutdown.stop_requested());
    return fake_.wait_all_ended(limit);
  }
  bool join_all(std::chrono::milliseconds limit) override {
    shutdown_seen.push_back(services_.shutdown.stop_requested());
    return fake_.join_all(limit);
  }

  std::vector<bool> descriptor_before_start;
  std::vector<bool> shutdown_seen;             // at the wait for the runners, at the join
  std::map<std::string, int> runners_started;  // runners a start actually started

 private:
  FakeRegistry& fake_;
  const RunnerServices& services_;
  std::filesystem::path descriptor_;
  std::mutex mutex_;
  std::set<std::string> registered_;
};

class NullOpener final : public UrlOpener {
 public:
  bool open_url(const std::string&) override { return true; }
};

class AppCoreTest : public ::testing::Test {
 protected:
  // The core over this fixture's folder, fake service and clock, with `store`
  // as its keyring.
  std::expected<std::unique_ptr<AppCore>, std::string> setup_with(
      std::unique_ptr<CredentialStore> store) {
    return AppCore::setup({
        .data_folder =
            [this] { return std::expected<std::filesystem::path, std::string>(folder_.path()); },
        .credentials = [&store] { return std::move(store); },
        .registry =
            [this](const RunnerServices& services) {
              auto registry =
                  std::make_unique<ObservingRegistry>(fake_, services, folder_ / "control.json");
              observer_ = registry.get();
              return registry;
            },
        .opener = &opener_,
        .clock = &clock_,
        .sweep = sweep_,
    });
  }

  std::unique_ptr<AppCore> start() {
    auto store = std::make_unique<test::MemoryCredentialStore>();
    store_ = store.get();
    for (const auto& [alias, key] : keys_) EXPECT_TRUE(store_agent_key(*store, alias, key));
    auto core = setup_with(std::move(store));
    EXPECT_TRUE(core) << (core ? "" : core.error());
    if (!core) return nullptr;
    (*core)->wait_started();
    return std::move(*core);
  }

  static AgentConfig agent(std::string alias, bool autostart) {
    return {.alias = std::move(alias), .provider = "echo", .autostart = autostart};
  }

  // Dispatches like the host does; the answer comes through the future.
  static std::future<CommandOutcome> dispatch(AppCore& core, std::string_view name,
                                              json arguments) {
    auto replied = std::make_shared<std::promise<CommandOutcome>>();
    core.dispatcher().dispatch(name, std::move(arguments),
                               [replied](CommandOutcome outcome) { replied->set_value(outcome); });
    return replied->get_future();
  }

  test::ScratchFolder folder_;
  test::FakeClock clock_;
  SweepScope sweep_;  // nothing, unless a test made up what its start may end
  FakeRegistry fake_;
  NullOpener opener_;
  std::vector<std::pair<std::string, std::string>> keys_;
  test::MemoryCredentialStore* store_ = nullptr;
  ObservingRegistry* observer_ = nullptr;
};

TEST_F(AppCoreTest, AutostartStartsMarkedAgentsWithAStoredKeyInOrder) {
  AppConfig config;
  config.agents = {agent("uno", true), agent("dos", true), agent("tres", false),
                   agent("cuatro", true)};
  test::write_test_file(folder_ / "tamberlowick.json", settings_text(config));
  keys_ = {{"uno", kKey}, {"tres", kKey}, {"cuatro", kKey}};
  fake_.fail("start_runner", "Agente desconocido.");  // dropped: the next one still starts

  auto core = start();
  ASSERT_TRUE(core);
  EXPECT_EQ(fake_.call_names(), (std::vector<std::string>{"start_runner uno", "start_runner cuatro",
                                                          "start_wake_watcher"}));
  // The log store listened before the first start.
  EXPECT_EQ(core->logs().tail("uno", 5).size(), 1u);
  // The control server came after the last autostart.
  EXPECT_EQ(observer_->descriptor_before_start, (std::vector<bool>{false, false}));
  EXPECT_TRUE(descriptor_names_process(core->control_json(), ::getpid()));
  EXPECT_EQ(core->state().config, config);
}

// A run of an earlier instance killed outright left a process behind: the next
// start ends it.
TEST_F(AppCoreTest, TheStartEndsWhatRunsOfAnEndedInstanceLeft) {
  const RunOwner ended = test::ended_instance();
  test::LeftoverRun leftover(ended);
  sweep_ = {{run_marker_prefix(ended)}};
  auto core = start();
  ASSERT_TRUE(core);
  EXPECT_TRUE(leftover.ends_within(std::chrono::seconds(10)));
}

TEST_F(AppCoreTest, AFirstStartUsesTheDefaultsAndCreatesNoSettingsFile) {
  auto core = start();
  ASSERT_TRUE(core);
  EXPECT_EQ(core->state().config, AppConfig{});
  EXPECT_EQ(fake_.call_names(), (std::vector<std::string>{"start_wake_watcher"}));
  EXPECT_FALSE(std::filesystem::exists(folder_ / "tamberlowick.json"));
  EXPECT_EQ(core->state().config_path, folder_ / "tamberlowick.json");
}

TEST_F(AppCoreTest, AnAutostartNameOutsideTheAliasRuleReadsNoCredential) {
  test::write_test_file(
      folder_ / "tamberlowick.json",
      R"({"server":"https://orq.example.com","agents":[)"
      R"({"alias":"#cuenta","provider":"echo"},{"alias":" Dev","provider":"echo"}]})");
  auto core = start();
  ASSERT_TRUE(core);
  EXPECT_EQ(store_->read_count(), 0);
  EXPECT_EQ(fake_.call_names(), (std::vector<std::string>{"start_wake_watcher"}));
}

TEST_F(AppCoreTest, AFolderThatCannotBeResolvedEndsTheStartBeforeAnythingElse) {
  bool registry_built = false;
  auto core = AppCore::setup({
      .data_folder =
          [] {
            return std::expected<std::filesystem::path, std::string>(std::unexpect,
                                                                     "no hay carpeta personal");
          },
      .registry =
          [&](const RunnerServices&) {
            registry_built = true;
            return std::make_unique<FakeRegistry>();
          },
      .opener = &opener_,
      .clock = &clock_,
  });
  ASSERT_FALSE(core);
  EXPECT_EQ(core.error(), "no se pudo iniciar Tamberlowick: no hay carpeta personal");
  EXPECT_FALSE(registry_built);
}

// A keyring whose every look-up (a read, or the search of the stored users)
// takes 2 s of the test's clock.
class SlowCredentialStore final : public CredentialStore {
 public:
  explicit SlowCredentialStore(test::FakeClock& clock) : clock_(clock) {}

  std::optional<std::string> read(std::string_view user) override {
    take_time();
    return memory.read(user);
  }
  std::set<std::string, std::less<>> stored_users() override {
    take_time();
    return memory.stored_users();
  }
  std::expected<void, std::string> store(std::string_view user, std::string_view secret) override {
    return memory.store(user, secret);
  }
  void remove(std::string_view user) override { memory.remove(user); }

  test::MemoryCredentialStore memory;

 private:
  void take_time() { clock_.wait_for(never_.signal(), std::chrono::seconds(2)); }

  test::FakeClock& clock_;
  StopSender never_;
};

// The pages' commands open before the autostart: with three autostart agents
// and a keyring that takes 2 s a look-up, the first configuration view answers
// once its own look-up is done, while the autostart is still reading its keys.
// A start of an agent the autostart has not reached waits for that agent's
// start, and then starts nothing more.
TEST_F(AppCoreTest, CommandsOpenBeforeTheAutostartAndWaitOnlyForAgentsItHasNotReached) {
  AppConfig config;
  config.agents = {agent("uno", true), agent("dos", true), agent("tres", true)};
  test::write_test_file(folder_ / "tamberlowick.json", settings_text(config));
  auto store = std::make_unique<SlowCredentialStore>(clock_);
  SlowCredentialStore& keyring = *store;
  for (const char* alias : {"uno", "dos", "tres"})
    ASSERT_TRUE(store_agent_key(keyring.memory, alias, kKey));
  auto made = setup_with(std::move(store));
  ASSERT_TRUE(made) << made.error();
  auto core = std::move(*made);
  const auto call = [&core](std::string_view name, json arguments) {
    return dispatch(*core, name, std::move(arguments));
  };
  constexpr auto kLimit = std::chrono::seconds(10);  // only a broken order waits this long

  ASSERT_TRUE(clock_.await_waits_begun(1));  // the autostart reads the key of "uno"
  auto view = call("get_config", json::object());
  ASSERT_TRUE(clock_.await_waits_begun(2)) << "the view waited for the autostart";
  clock_.advance(std::chrono::seconds(2));  // one look-up's time
  ASSERT_EQ(view.wait_for(kLimit), std::future_status::ready);
  const CommandOutcome shown = view.get();
  ASSERT_TRUE(shown.ok) << shown.text;
  EXPECT_EQ(json::parse(shown.text)["agents"][2]["hasKey"], true);
  EXPECT_EQ(keyring.memory.search_count(), 1);

  // The autostart now reads the key of "dos"; "tres" is still ahead of it.
  ASSERT_TRUE(clock_.await_waits_begun(3));
  auto started = call("start_runner", {{"alias", "tres"}});
  ASSERT_TRUE(core->autostart_progress().await_waiters(1, kLimit))
      << "the start did not wait for the autostart";
  clock_.advance(std::chrono::seconds(2));
  ASSERT_TRUE(clock_.await_waits_begun(4));  // the key of "tres"
  clock_.advance(std::chrono::seconds(2));
  ASSERT_TRUE(clock_.await_waits_begun(5));  // the start's own view
  clock_.advance(std::chrono::seconds(2));
  ASSERT_EQ(started.wait_for(kLimit), std::future_status::ready);
  EXPECT_TRUE(started.get().ok);
  core->wait_started();

  std::vector<std::string> starts;
  for (const auto& name : fake_.call_names())
    if (name.starts_with("start_runner ")) starts.push_back(name);
  EXPECT_EQ(starts, (std::vector<std::string>{"start_runner uno", "start_runner dos",
                                              "start_runner tres", "start_runner tres"}));
  EXPECT_EQ(observer_->runners_started["tres"], 1);
}

// A command held for the autostart holds no other: while the autostart reads
// the keys of "uno" and "dos" (2 s each), a stop of "dos" waits for the
// autostart to reach "dos", but a stop of "otro" (no autostart agent) and
// find_codex sent after it answer at once. The commands for "dos" then run
// once each, in the order they were sent.
TEST_F(AppCoreTest, ACommandHeldForTheAutostartHoldsNoOtherCommand) {
  AppConfig config;
  config.agents = {agent("uno", true), agent("dos", true), agent("otro", false)};
  test::write_test_file(folder_ / "tamberlowick.json", settings_text(config));
  auto store = std::make_unique<SlowCredentialStore>(clock_);
  for (const char* alias : {"uno", "dos"}) ASSERT_TRUE(store_agent_key(store->memory, alias, kKey));
  auto made = setup_with(std::move(store));
  ASSERT_TRUE(made) << made.error();
  auto core = std::move(*made);
  constexpr auto kLimit = std::chrono::seconds(10);  // only a held command waits this long
  const auto answered = [](std::future<CommandOutcome>& reply) {
    return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  };

  ASSERT_TRUE(clock_.await_waits_begun(1));  // the autostart reads the key of "uno"
  auto stop_dos = dispatch(*core, "stop_runner", {{"alias", "dos"}});
  ASSERT_TRUE(core->autostart_progress().await_waiters(1, kLimit));
  auto stop_otro = dispatch(*core, "stop_runner", {{"alias", "otro"}});
  auto codex = dispatch(*core, "find_codex", json::object());
  auto start_dos = dispatch(*core, "start_runner", {{"alias", "dos"}});
  ASSERT_TRUE(clock_.await_waits_begun(2)) << "the stop of \"otro\" waited for \"dos\"";
  clock_.advance(std::chrono::seconds(2));   // the key of "uno", the view of the stop of "otro"
  ASSERT_TRUE(clock_.await_waits_begun(3));  // the autostart reads the key of "dos"
  ASSERT_EQ(stop_otro.wait_for(kLimit), std::future_status::ready);
  ASSERT_EQ(codex.wait_for(kLimit), std::future_status::ready);
  EXPECT_TRUE(stop_otro.get().ok);
  EXPECT_EQ(codex.get().text, "null");
  ASSERT_TRUE(core->autostart_progress().await_waiters(2, kLimit));
  EXPECT_FALSE(answered(stop_dos));
  EXPECT_FALSE(answered(start_dos));
  EXPECT_EQ(fake_.call_names(), (std::vector<std::string>{"stop_runner otro", "start_runner uno"}));

  clock_.advance(std::chrono::seconds(2));   // the autostart starts "dos"
  ASSERT_TRUE(clock_.await_waits_begun(4));  // the view of the stop of "dos"
  clock_.advance(std::chrono::seconds(2));
  ASSERT_EQ(stop_dos.wait_for(kLimit), std::future_status::ready);
  EXPECT_TRUE(stop_dos.get().ok);
  ASSERT_TRUE(clock_.await_waits_begun(5));  // the view of the start of "dos"
  clock_.advance(std::chrono::seconds(2));
  ASSERT_EQ(start_dos.wait_for(kLimit), std::future_status::ready);
  EXPECT_TRUE(start_dos.get().ok);
  core->wait_started();
  std::vector<std::string> agent_calls;  // the wake watcher starts beside the held commands
  for (const auto& name : fake_.call_names())
    if (name != "start_wake_watcher") agent_calls.push_back(name);
  EXPECT_EQ(agent_calls,
            (std::vector<std::string>{"stop_runner otro", "start_runner uno", "start_runner dos",
                                      "stop_runner dos", "start_runner dos"}));
}

TEST_F(AppCoreTest, CloseAsksEveryRunnerToStopThenWaitsFiresTheShutdownAndJoins) {
  auto core = start();
  ASSERT_TRUE(core);
  fake_.clear_calls();
  core->begin_close();
  core->finish_close();
  EXPECT_EQ(fake_.call_names(),
            (std::vector<std::string>{"stop_all", "wait_all_ended", "join_all"}));
  EXPECT_EQ(observer_->shutdown_seen, (std::vector<bool>{false, true}));
  EXPECT_FALSE(std::filesystem::exists(core->control_json()));
  core->finish_close();  // a second time does nothing
  EXPECT_EQ(fake_.call_names().size(), 3u);
}

TEST_F(AppCoreTest, CloseDeletesTheDescriptorOnlyWhileItNamesThisProcess) {
  const auto descriptor = folder_ / "control.json";
  const std::string ours = R"({"pid":)" + std::to_string(::getpid()) + R"(,"port":1,"token":"x"})";
  const std::string other = R"({"pid":1,"port":1,"token":"x"})";

  auto core = start();
  ASSERT_TRUE(core);
  test::write_test_file(descriptor, ours);
  core->begin_close();
  EXPECT_FALSE(std::filesystem::exists(descriptor));
  test::write_test_file(descriptor, other);  // a second instance took over meanwhile
  core->finish_close();
  EXPECT_EQ(test::read_test_file(descriptor), other);

  std::filesystem::remove(descriptor);
  auto again = start();
  ASSERT_TRUE(again);
  again->begin_close();  // nothing there: fine
  again->finish_close();
  EXPECT_FALSE(std::filesystem::exists(descriptor));
}

TEST(DescriptorOwner, ReadsThePidOfTheDescriptor) {
  test::ScratchFolder folder;
  const auto path = folder / "control.json";
  EXPECT_FALSE(descriptor_names_process(path, 42));
  for (const auto& [text, names] : std::vector<std::pair<std::string, bool>>{
           {R"({"pid":42,"port":1,"token":"t"})", true},
           {R"({"pid":43})", false},
           {R"({"pid":"42"})", false},
           {R"({"pid":42.5})", false},
           {"{\"pid\":42", false},
           {"[42]", false},
       }) {
    test::write_test_file(path, text);
    EXPECT_EQ(descriptor_names_process(path, 42), names) << text;
  }
}

}  // namespace
}  // namespace tw
