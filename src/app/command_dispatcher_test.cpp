/*
 * Checks the command dispatcher against the CommandTest fixture's fakes. It covers which names it
 * accepts and which of them run asynchronously, how it refuses unreadable arguments before any
 * body runs, which threads the replies come from, and what each command hands the registry or the
 * service. It also covers how commands for an agent that the autostart has not reached yet are
 * held, then resumed, answered or dropped. Most tests use call(), which dispatches and blocks on
 * the reply. Tests about threads or holding call dispatch() directly and wait for the runner with
 * wait_idle().
 */
#include "app/command_dispatcher.h"

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "app/command_test_fixture.h"
#include "config/config_view.h"
#include "support/agent_print.h"

namespace tw {
namespace {

using test::CommandTest;

// The smallest agent object the reader accepts, used wherever an `agent` must be valid so that
// only the argument under test can be refused.
const json kAgent = {{"alias", "dev-1"}, {"provider", "echo"}};

TEST(CommandNames, FourteenExactNamesSplitIntoSynchronousAndAsynchronous) {
  const std::vector<std::string_view> sync = {"get_config",   "save_agent",  "remove_agent",
                                              "start_runner", "stop_runner", "save_settings",
                                              "find_codex"};
  const std::vector<std::string_view> async = {
      "detect_providers", "link_start",    "link_poll",          "unlink",
      "account_call",     "connect_agent", "agent_conversations"};
  // Seven synchronous and seven asynchronous names, so the count of 14 means no command exists
  // outside the two lists.
  ASSERT_EQ(command_names().size(), 14u);
  for (auto name : sync) {
    EXPECT_TRUE(is_command(name)) << name;
    EXPECT_FALSE(is_async_command(name)) << name;
  }
  for (auto name : async) {
    EXPECT_TRUE(is_command(name)) << name;
    EXPECT_TRUE(is_async_command(name)) << name;
  }
}

TEST_F(CommandTest, NamesOffByCaseOrBlanksAreRefusedAndRunNothing) {
  using namespace std::string_literals;
  // The `s` suffix keeps the embedded NUL and the trailing x in the last name, so that name is
  // longer than "stop_runner" and still no match.
  for (std::string name : {"Get_config"s, "GET_CONFIG"s, "get_config "s, " get_config"s,
                           "getConfig"s, "save_agent\n"s, ""s, "stop_runner\0x"s}) {
    std::optional<CommandOutcome> reply;
    // A refused name makes dispatch return false and calls the reply before returning, which is
    // why `reply` can be checked at once without waiting.
    EXPECT_FALSE(dispatcher_.dispatch(name, json::object(), [&](CommandOutcome outcome) {
      reply = outcome;
    })) << name;
    ASSERT_TRUE(reply) << "refused on the caller's thread: " << name;
    EXPECT_FALSE(reply->ok);
    EXPECT_EQ(reply->text, unknown_command_text(name));
  }
  // Waiting for the runner first ensures that nothing queued by a refused name could reach the
  // registry after the check.
  runner_.wait_idle();
  EXPECT_TRUE(registry_.calls().empty());
}

// Each row: a call whose first unreadable argument gives the whole refusal,
// in Spanish from end to end. The body must not run: no registry call, no
// request to the service, no settings file.
TEST_F(CommandTest, TheFirstUnreadableArgumentRefusesTheCallNamingCommandAndKey) {
  struct Case {
    std::string command;
    json arguments;
    std::string refusal;
  };
  const json agent_without_provider = {{"alias", "dev-1"}};
  // Each command's rows follow the order in which it reads its arguments, so a row that leaves out
  // or breaks one argument supplies every argument read before it. For example, the first
  // save_settings row gives `codexBin` yet is refused for `server`, which is read first.
  const Case cases[] = {
      {"save_agent", json::object(), "Falta el argumento `agent` del comando save_agent."},
      {"save_agent",
       {{"agent", "dev-1"}},
       "El argumento `agent` del comando save_agent no es válido: se esperaba un objeto de "
       "agente y llegó el texto \"dev-1\"."},
      {"save_agent",
       {{"agent", agent_without_provider}},
       "El argumento `agent` del comando save_agent no es válido: falta el campo `provider`."},
      {"save_agent",
       {{"agent", {{"alias", "dev-1"}, {"provider", "echo"}, {"web", "yes"}}}},
       "El argumento `agent` del comando save_agent no es válido: se esperaba true o false en "
       "`web` y llegó el texto \"yes\"."},
      {"save_agent",
       {{"agent", {{"alias", "dev-1"}, {"provider", "echo"}, {"everySecs", -5}}}},
       "El argumento `agent` del comando save_agent no es válido: se esperaba un número entero "
       "no negativo en `everySecs` y llegó el número entero `-5`."},
      {"save_agent",
       {{"agent", kAgent}, {"key", 5}},
       "El argumento `key` del comando save_agent no es válido: se esperaba texto y llegó el "
       "número entero `5`."},
      {"save_agent",
       {{"agent", kAgent}, {"key", nullptr}, {"base", "dev-1"}},
       "El argumento `base` del comando save_agent no es válido: se esperaba un objeto de "
       "agente y llegó el texto \"dev-1\"."},
      // In the table's order: the agent is read first.
      {"save_agent",
       {{"agent", nullptr}, {"key", 5}},
       "El argumento `agent` del comando save_agent no es válido: se esperaba un objeto de "
       "agente y llegó el valor null."},
      {"remove_agent", json::object(), "Falta el argumento `alias` del comando remove_agent."},
      {"remove_agent",
       {{"alias", 3}},
       "El argumento `alias` del comando remove_agent no es válido: se esperaba texto y llegó "
       "el número entero `3`."},
      {"start_runner", json::object(), "Falta el argumento `alias` del comando start_runner."},
      {"start_runner",
       {{"alias", nullptr}},
       "El argumento `alias` del comando start_runner no es válido: se esperaba texto y llegó "
       "el valor null."},
      {"stop_runner", json::object(), "Falta el argumento `alias` del comando stop_runner."},
      {"stop_runner",
       {{"alias", json::array({"dev-1"})}},
       "El argumento `alias` del comando stop_runner no es válido: se esperaba texto y llegó "
       "una lista."},
      {"save_settings",
       {{"codexBin", ""}},
       "Falta el argumento `server` del comando save_settings."},
      {"save_settings",
       {{"server", 1.5}},
       "El argumento `server` del comando save_settings no es válido: se esperaba texto y "
       "llegó el número decimal `1.5`."},
      {"save_settings",
       {{"server", "https://example.com"}},
       "Falta el argumento `codexBin` del comando save_settings."},
      {"save_settings",
       {{"server", "https://example.com"}, {"codexBin", nullptr}},
       "El argumento `codexBin` del comando save_settings no es válido: se esperaba texto y "
       "llegó el valor null."},
      {"account_call",
       {{"payload", json::object()}},
       "Falta el argumento `action` del comando account_call."},
      {"account_call",
       {{"action", true}, {"payload", json::object()}},
       "El argumento `action` del comando account_call no es válido: se esperaba texto y llegó "
       "el valor lógico `true`."},
      {"account_call",
       {{"action", "map"}},
       "Falta el argumento `payload` del comando account_call."},
      {"connect_agent",
       {{"existing", false}},
       "Falta el argumento `agent` del comando connect_agent."},
      {"connect_agent",
       {{"agent", 7}, {"existing", false}},
       "El argumento `agent` del comando connect_agent no es válido: se esperaba un objeto de "
       "agente y llegó el número entero `7`."},
      {"connect_agent",
       {{"agent", kAgent}},
       "Falta el argumento `existing` del comando connect_agent."},
      {"connect_agent",
       {{"agent", kAgent}, {"existing", "true"}},
       "El argumento `existing` del comando connect_agent no es válido: se esperaba true o "
       "false y llegó el texto \"true\"."},
      {"agent_conversations", json::object(),
       "Falta el argumento `alias` del comando agent_conversations."},
      {"agent_conversations",
       {{"alias", {{"a", 1}}}},
       "El argumento `alias` del comando agent_conversations no es válido: se esperaba texto y "
       "llegó un objeto."},
  };
  // SCOPED_TRACE labels every failed expectation with the row's command and its arguments as JSON.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.arguments.dump());
    CommandOutcome outcome = call(c.command, c.arguments);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.text, c.refusal);
  }
  // Together these show that no body ran for any row: nothing reached the registry or the service,
  // and no settings file was written.
  EXPECT_TRUE(registry_.calls().empty());
  EXPECT_EQ(service_.request_count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(state_.config_path));
}

// Arguments that are not a JSON object count as having no keys. An array for remove_agent reports
// `alias` as missing, while null still lets get_config, which reads no argument, succeed.
TEST_F(CommandTest, ArgumentsThatAreNoObjectReadAsMissing) {
  EXPECT_EQ(call("remove_agent", json::array({"dev-1"})).text,
            "Falta el argumento `alias` del comando remove_agent.");
  EXPECT_TRUE(call("get_config", nullptr).ok);
}

// Even a refusal of an asynchronous command comes from its task: dispatch accepts the call
// (returns true), and the missing `existing` is reported later from another thread.
TEST_F(CommandTest, AnAsynchronousCommandIsAcceptedAndRefusedFromItsTask) {
  const auto caller = std::this_thread::get_id();
  // The promise carries both the outcome and the id of the thread that replied, so the test can
  // compare that thread with the caller's.
  std::promise<std::pair<CommandOutcome, std::thread::id>> replied;
  EXPECT_TRUE(
      dispatcher_.dispatch("connect_agent", {{"agent", kAgent}}, [&](CommandOutcome outcome) {
        replied.set_value({outcome, std::this_thread::get_id()});
      }));
  auto [outcome, thread] = replied.get_future().get();
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.text, "Falta el argumento `existing` del comando connect_agent.");
  EXPECT_NE(thread, caller);
  EXPECT_TRUE(registry_.calls().empty());
  EXPECT_EQ(service_.request_count(), 0u);
}

// All four stop_runner calls must answer in dispatch order, reach the registry in that order and
// run on one thread that is not the caller's.
TEST_F(CommandTest, SynchronousCommandsRunInOrderOffTheCallersThread) {
  const auto caller = std::this_thread::get_id();
  std::mutex mutex;
  std::vector<std::string> order;
  std::vector<std::thread::id> threads;
  for (std::string alias : {"a-1", "a-2", "a-3", "a-4"}) {
    // `alias` is captured by value because the loop variable is gone before the reply runs.
    dispatcher_.dispatch("stop_runner", {{"alias", alias}}, [&, alias](CommandOutcome outcome) {
      std::lock_guard lock(mutex);
      EXPECT_TRUE(outcome.ok);
      order.push_back(alias);
      threads.push_back(std::this_thread::get_id());
    });
  }
  // Until this wait returns, `order` and `threads` may still be filling on the command thread.
  runner_.wait_idle();
  EXPECT_EQ(order, (std::vector<std::string>{"a-1", "a-2", "a-3", "a-4"}));
  EXPECT_EQ(registry_.call_names(),
            (std::vector<std::string>{"stop_runner a-1", "stop_runner a-2", "stop_runner a-3",
                                      "stop_runner a-4"}));
  for (auto id : threads) {
    EXPECT_NE(id, caller);
    EXPECT_EQ(id, threads.front());
  }
}

TEST_F(CommandTest, RegistryCommandsAnswerTheViewOrTheOperationsText) {
  // The view is written once, and every registry command below must answer that same text, so none
  // of these calls may change the state the view is built from.
  const std::string view = write_config_view(config_view(state_));
  EXPECT_EQ(call("get_config").text, view);
  EXPECT_EQ(call("start_runner", {{"alias", "dev-1"}}).text, view);
  EXPECT_EQ(call("stop_runner", {{"alias", "nadie"}}).text, view);
  EXPECT_EQ(call("remove_agent", {{"alias", "dev-1"}}).text, view);

  // After this, the fake registry fails the named operation and answers the given text, which the
  // dispatcher passes on with ok false.
  registry_.fail("start_runner", "Agente desconocido.");
  auto failed = call("start_runner", {{"alias", "otro"}});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.text, "Agente desconocido.");
  registry_.fail("connect_agent", "Vincula esta PC con tu cuenta primero.");
  EXPECT_EQ(call("connect_agent", {{"agent", kAgent}, {"existing", true}}).text,
            "Vincula esta PC con tu cuenta primero.");
  auto calls = registry_.calls();
  // Six calls were made but only five are recorded, because get_config adds no registry call.
  // Index 4 is therefore the connect_agent.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_TRUE(calls[4].existing);
  EXPECT_EQ(calls[4].alias, "dev-1");
  ASSERT_TRUE(calls[4].build);
  // Building onto no stored agent yields the agent read from kAgent, whose provider is "echo".
  EXPECT_EQ(calls[4].build(std::nullopt)->provider, "echo");
}

// A missing `key` and a null one both reach the registry as nullopt, while any string is passed on
// unchanged, even a blank one.
TEST_F(CommandTest, SaveAgentPassesTheKeyOnlyWhenOneWasSent) {
  call("save_agent", {{"agent", kAgent}});
  call("save_agent", {{"agent", kAgent}, {"key", nullptr}});
  call("save_agent", {{"agent", kAgent}, {"key", "  "}});
  auto calls = registry_.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].key, std::nullopt);
  EXPECT_EQ(calls[1].key, std::nullopt);
  EXPECT_EQ(calls[2].key, "  ");            // the registry keeps the stored key for a blank one
  // kAgent has no `mode`, so "chat" here is the reader's default.
  EXPECT_EQ(calls[0].agent->mode, "chat");  // defaults filled in by the reader
}

// The form's save stands on the agent it was filled from (none for a new
// one), keeps what the form does not show, and is the page's own: its
// answer carries the change. So are a removal and a connection.
TEST_F(CommandTest, TheFormsSaveStandsOnWhatItWasFilledFromAsThePagesOwn) {
  // The base carries hasKey and running, yet it must compare equal to an AgentConfig built from
  // only alias, provider, role and everySecs.
  const json base = {{"alias", "dev-1"}, {"provider", "echo"}, {"role", "Antes"},
                     {"everySecs", 10u}, {"hasKey", true},     {"running", false}};
  call("save_agent", {{"agent", kAgent}, {"key", nullptr}, {"base", base}});
  // A null base still counts as coming from the form, but with no agent to stand on, as for a new
  // one.
  call("save_agent", {{"agent", kAgent}, {"base", nullptr}});
  call("remove_agent", {{"alias", "dev-1"}});
  call("connect_agent", {{"agent", kAgent}, {"existing", false}});
  auto calls = registry_.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].basis.base,
            (AgentConfig{.alias = "dev-1", .provider = "echo", .role = "Antes", .everySecs = 10}));
  EXPECT_TRUE(calls[0].basis.from_form);
  EXPECT_EQ(calls[1].basis.base, std::nullopt);
  EXPECT_TRUE(calls[1].basis.from_form);
  // All four calls, the removal and the connection included, are marked as made by the page.
  for (const auto& made : calls) EXPECT_EQ(made.origin, SaveOrigin::page) << made.operation;
}

// The connect panel sends its own fields and false, 4 and 600 for the lead,
// the interval and the time limit, which it does not show: an agent already
// stored keeps its own three, whatever it is stored as when the connection
// writes; a new one takes the panel's.
TEST_F(CommandTest, TheConnectPanelKeepsWhatItDoesNotShowOfAStoredAgent) {
  // The panel sends an empty role, false, 4 and 600 along with its shown fields alias, provider
  // and model.
  const json panel = {{"alias", "dev-1"}, {"provider", "echo"}, {"model", "nuevo"},   {"role", ""},
                      {"lead", false},    {"everySecs", 4u},    {"timeoutSecs", 600u}};
  call("connect_agent", {{"agent", panel}, {"existing", true}});
  auto calls = registry_.calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_TRUE(calls[0].build);
  // Built onto nothing, the result must equal an AgentConfig naming only these three fields, so
  // the panel's empty role, false, 4 and 600 must equal the struct's defaults.
  const AgentConfig sent{.alias = "dev-1", .provider = "echo", .model = "nuevo"};
  auto onto_nothing = calls[0].build(std::nullopt);
  ASSERT_TRUE(onto_nothing);
  EXPECT_EQ(*onto_nothing, sent);
  const AgentConfig stored{.alias = "dev-1",
                           .provider = "claude",
                           .model = "viejo",
                           .role = "Revisor",
                           .lead = true,
                           .autostart = false,
                           .everySecs = 30,
                           .timeoutSecs = 900};
  // Expected result onto the stored agent: provider "echo", model "nuevo" and the empty role come
  // from the panel, while only lead true, everySecs 30 and timeoutSecs 900 come from the stored
  // agent.
  AgentConfig kept = sent;
  kept.lead = true;
  kept.everySecs = 30;
  kept.timeoutSecs = 900;
  auto onto_stored = calls[0].build(stored);
  ASSERT_TRUE(onto_stored);
  EXPECT_EQ(*onto_stored, kept);
}

// The fixture's store_codex finds nothing, so the answer is the JSON literal null and codexBin
// stays empty.
TEST_F(CommandTest, FindCodexAnswersNullWhenNoStoreInstallIsFound) {
  auto outcome = call("find_codex");
  EXPECT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.text, "null");
  EXPECT_EQ(state_.config.codexBin, "");
}

TEST_F(CommandTest, AccountCallSendsAnEmptyObjectForAPayloadThatIsNone) {
  // Linking first gives the account the alias "ana", which the request body must carry.
  link_here();
  // Null, a string and an array are each a payload that is not an object, and each is sent as an
  // empty one, so the body holds only action and alias.
  for (json payload : {json(nullptr), json("texto"), json::array()}) {
    service_.clear_requests();
    auto outcome = call("account_call", {{"action", "my-agents"}, {"payload", payload}});
    EXPECT_TRUE(outcome.ok) << outcome.text;
    auto sent = service_.requests_for("my-agents");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].json_body(), (json{{"action", "my-agents"}, {"alias", "ana"}}));
  }
  // device-poll is refused by the command itself: the service sees no request for it.
  auto refused = call("account_call", {{"action", "device-poll"}, {"payload", json::object()}});
  EXPECT_EQ(refused.text, "Acción no disponible en la app.");
  EXPECT_EQ(service_.request_count("device-poll"), 0u);
}

// The window is told that the settings changed only when the command's
// answer does not carry the change: save_settings answers the settings;
// detect_providers answers the providers, so the Codex path it found and
// saved is announced.
TEST_F(CommandTest, OnlyAChangeTheAnswerDoesNotCarryIsAnnounced) {
  int announced = 0;
  state_.settings_changed = [&] { ++announced; };
  // A second dispatcher shares the fixture's state, registry, opener and runner, but its
  // store_codex finds a path.
  CommandDispatcher finding(
      CommandContext{.state = state_,
                     .registry = registry_,
                     .opener = opener_,
                     .store_codex = [] { return std::optional<std::string>("/opt/codex/codex"); }},
      runner_);

  // save_settings answers the settings themselves, so the count of announcements must stay 0.
  EXPECT_TRUE(call("save_settings", {{"server", service_.base_url()}, {"codexBin", ""}}).ok);
  EXPECT_EQ(announced, 0);
  // detect_providers stores the found path in codexBin but answers the providers list, so the
  // change is announced exactly once.
  EXPECT_TRUE(finding.run("detect_providers", json::object()).ok);
  EXPECT_EQ(state_.config.codexBin, "/opt/codex/codex");
  EXPECT_EQ(announced, 1);
}

// The commands of a dispatcher whose autostart has not reached "dos" yet, and
// whose find_codex keeps the command thread busy until the test opens a gate.
class HeldCommandTest : public CommandTest {
 protected:
  // The members are initialised in declaration order (autostart_, opened_, gate_, then
  // held_dispatcher_), so gate_ already holds the shared future when the lambda copies it. The
  // dispatcher is told that the autostart has yet to reach "dos".
  HeldCommandTest()
      : gate_(opened_.get_future().share()),
        held_dispatcher_(CommandContext{.state = state_,
                                        .registry = registry_,
                                        .opener = opener_,
                                        .store_codex =
                                            [gate = gate_] {
                                              // Blocks whichever thread runs find_codex, here the
                                              // command thread, until open_gate() sets the
                                              // promise.
                                              gate.wait();
                                              return std::optional<std::string>{};
                                            },
                                        .autostart = &autostart_},
                         runner_) {}
  // The gate is opened so a blocked find_codex can return, and the autostart is finished so held
  // commands are released. Only then can the wait for the runner end.
  ~HeldCommandTest() override {
    open_gate();
    autostart_.finish();
    runner_.wait_idle();  // no job may reach the progress once it is gone
  }

  void open_gate() {
    // A promise may be set only once (a second set_value throws), so the flag makes open_gate safe
    // to call from both a test and the destructor.
    if (!gate_open_) opened_.set_value();
    gate_open_ = true;
  }

  // Dispatches; each answer is noted as "command alias" in the order given.
  void send(std::string_view name, std::string alias) {
    held_dispatcher_.dispatch(
        name, {{"alias", alias}},
        [this, noted = std::string(name) + " " + alias](CommandOutcome outcome) {
          std::lock_guard lock(mutex_);
          EXPECT_TRUE(outcome.ok) << noted << ": " << outcome.text;
          answered_.push_back(noted);
        });
  }
  std::vector<std::string> answered() {
    std::lock_guard lock(mutex_);
    return answered_;
  }

  // "dos" is the one agent the autostart has not reached; commands for it are held until
  // reached("dos") or finish().
  AutostartProgress autostart_{{"dos"}};
  std::promise<void> opened_;
  std::shared_future<void> gate_;
  bool gate_open_ = false;
  CommandDispatcher held_dispatcher_;
  std::mutex mutex_;
  std::vector<std::string> answered_;
};

// A command for "dos" that the command thread takes up only after the
// autostart reached "dos", while an earlier one for "dos" is still held,
// runs after that one, not before it.
TEST_F(HeldCommandTest, ALaterCommandForTheAgentRunsBehindTheHeldOnes) {
  // stop_runner for "dos" is held, and await_waiters(1) confirms it is waiting before the test
  // goes on.
  send("stop_runner", "dos");
  ASSERT_TRUE(autostart_.await_waiters(1, std::chrono::seconds(10)));
  // With no reply, find_codex occupies the command thread until the gate opens.
  held_dispatcher_.dispatch("find_codex", json::object(), nullptr);  // busy until the gate opens
  // This start_runner queues behind find_codex, so the command thread takes it up only after
  // reached("dos") below. It must still run after the held stop_runner.
  send("start_runner", "dos");
  autostart_.reached("dos");
  open_gate();
  runner_.wait_idle();
  send("remove_agent", "dos");  // nothing held any more: at once
  runner_.wait_idle();
  const std::vector<std::string> in_order = {"stop_runner dos", "start_runner dos",
                                             "remove_agent dos"};
  EXPECT_EQ(answered(), in_order);
  EXPECT_EQ(registry_.call_names(), in_order);
}

// The close ends the autostart before the command threads: held commands go
// on and answer, as the closing registry lets them.
TEST_F(HeldCommandTest, HeldCommandsAnswerWhenTheCloseEndsTheAutostart) {
  // finish() releases the held stop_runner, which then runs and answers.
  send("stop_runner", "dos");
  ASSERT_TRUE(autostart_.await_waiters(1, std::chrono::seconds(10)));
  autostart_.finish();
  runner_.wait_idle();
  EXPECT_EQ(answered(), (std::vector<std::string>{"stop_runner dos"}));
  // With nothing left running, shutdown ends within the limit and returns true.
  EXPECT_TRUE(runner_.shutdown(std::chrono::seconds(2)));
}

// Command threads that are gone drop what is still held, unanswered, as they
// drop queued calls; nothing hangs.
TEST_F(HeldCommandTest, HeldCommandsAreDroppedWhenTheCommandThreadsEndedFirst) {
  send("stop_runner", "dos");
  ASSERT_TRUE(autostart_.await_waiters(1, std::chrono::seconds(10)));
  // The command thread stops before the autostart finishes, so the held stop_runner has nowhere to
  // run: no answer and no registry call.
  EXPECT_TRUE(runner_.shutdown(std::chrono::seconds(2)));
  autostart_.finish();
  EXPECT_TRUE(answered().empty());
  EXPECT_TRUE(registry_.calls().empty());
}

// The command thread, but for the jobs it is handed while `refusing` is set,
// which it cannot take, as when memory runs out.
class RefusingRunner final : public CommandRunner {
 public:
  void post(std::function<void()> job) override {
    // Throws from post itself, as the header's contract allows when memory runs out, while
    // `refusing` is set.
    if (refusing) throw std::bad_alloc();
    CommandRunner::post(std::move(job));
  }
  // Atomic because the test thread sets it while the post may run elsewhere.
  std::atomic<bool> refusing = false;
};

// A held command whose way back to the command thread fails is answered with
// the error rather than never, and the agent's later commands run at once.
TEST_F(CommandTest, AHeldCommandThatCannotGoOnIsAnsweredWithTheError) {
  // A dispatcher of its own, whose runner can refuse posts and whose autostart has yet to reach
  // "dos".
  AutostartProgress autostart({"dos"});
  RefusingRunner runner;
  CommandDispatcher dispatcher(
      CommandContext{
          .state = state_, .registry = registry_, .opener = opener_, .autostart = &autostart},
      runner);
  auto answer = [&](std::string_view name) {
    // The promise is shared so that the reply, which may be copied and called on another thread,
    // keeps it alive after `answer` returns.
    auto promise = std::make_shared<std::promise<CommandOutcome>>();
    dispatcher.dispatch(name, {{"alias", "dos"}},
                        [promise](CommandOutcome outcome) { promise->set_value(outcome); });
    return promise->get_future();
  };
  auto held = answer("stop_runner");
  ASSERT_TRUE(autostart.await_waiters(1, std::chrono::seconds(10)));
  // Only the post made while reached("dos") runs is refused. Resuming the held stop_runner
  // therefore fails, and that command must be answered with the error.
  runner.refusing = true;
  autostart.reached("dos");
  runner.refusing = false;
  ASSERT_EQ(held.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const CommandOutcome refused = held.get();
  EXPECT_FALSE(refused.ok);
  // The error names the agent whose held command could not resume.
  EXPECT_EQ(refused.text, "No se pudo retomar la orden para «dos». Vuelve a intentarlo.");

  auto later = answer("start_runner");
  ASSERT_EQ(later.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(later.get().ok);
  // Only start_runner reached the registry: the held stop_runner never ran, and nothing is held
  // for "dos" any more.
  EXPECT_EQ(registry_.call_names(), std::vector<std::string>{"start_runner dos"});
  runner.wait_idle();
}

}  // namespace
}  // namespace tw

namespace tw {
namespace {

// Exercises the asynchronous bodies end to end against the fake service.
TEST_F(CommandTest, AsynchronousBodiesAnswerTheirJson) {
  auto started = call("link_start");
  ASSERT_TRUE(started.ok) << started.text;
  auto answer = json::parse(started.text);
  EXPECT_EQ(started.text, json_dump(answer));  // keys in byte order
  EXPECT_TRUE(answer.contains("code"));
  EXPECT_TRUE(answer.contains("expiresIn"));
  // The linking URL is answered and also handed to the opener, exactly once.
  EXPECT_EQ(answer["url"], service_.base_url() + "/vincular");
  EXPECT_EQ(opener_.opened, (std::vector<std::string>{service_.base_url() + "/vincular"}));

  // The poll answers pending until the service approves the last polled token, and approved after
  // that.
  EXPECT_EQ(call("link_poll").text, R"({"status":"pending"})");
  service_.approve_link(service_.last_poll_token());
  EXPECT_EQ(call("link_poll").text, R"({"status":"approved"})");
  // After approval, the config view shows the account's alias "ana".
  EXPECT_EQ(json::parse(call("get_config").text)["account"]["alias"], "ana");

  auto unlinked = call("unlink");
  ASSERT_TRUE(unlinked.ok) << unlinked.text;
  EXPECT_TRUE(json::parse(unlinked.text)["account"].is_null());
  // unlink answers the whole config view, now with a null account.
  EXPECT_EQ(unlinked.text, write_config_view(config_view(state_)));

  auto providers = call("detect_providers");
  ASSERT_TRUE(providers.ok);
  // detect_providers answers a JSON array of providers.
  EXPECT_TRUE(json::parse(providers.text).is_array());
}

}  // namespace
}  // namespace tw
