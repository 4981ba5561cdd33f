#include "runner/runner_registry.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "config/computer_label.h"
#include "config/config_view.h"
#include "config/credentials.h"
#include "config/settings_file.h"
#include "platform/platform_name.h"
#include "support/agent_print.h"
#include "support/fake_agents.h"
#include "support/registry_world.h"
#include "support/scripted_run.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using test::ScriptedRun;
using Result = std::expected<void, std::string>;
using test::Reply;

// A registry whose runs are scripted: each waits for its stop unless told
// otherwise, so the tests see the registrations and the supervisors alone.
class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest() { registry_.emplace(world_.services(), run_.function()); }
  ~RegistryTest() override {
    run_.release();
    world_.shut_down();
    registry_.reset();
  }

  RunnerRegistry& registry() { return *registry_; }

  // Runs a restart on its own thread and moves the fake clock through its
  // 500 ms pauses until it answers; a failure gives its reason.
  Result restart(const std::string& alias) {
    auto answer = std::async(std::launch::async, [&] { return registry().restart_runner(alias); });
    while (answer.wait_for(1ms) != std::future_status::ready)
      if (world_.clock.waiting() > 0) world_.clock.advance(kRestartPollInterval);
    auto restarted = answer.get();
    if (!restarted) return std::unexpected(restarted.error().reason);
    return {};
  }
  // Polls until the alias has left the registry (up to a real 10 s).
  bool await_unregistered(const std::string& alias) {
    for (int i = 0; i < 10'000; ++i) {
      if (!world_.registered(alias)) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  // The supervisor reports "offline" just after it leaves the registry, so a
  // test that saw the alias go polls for the report too (up to a real 10 s).
  bool await_offline(const std::string& alias) {
    for (int i = 0; i < 10'000; ++i) {
      if (!offline_statuses(alias).empty()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  std::vector<RunnerStatusEvent> offline_statuses(const std::string& alias) {
    std::vector<RunnerStatusEvent> out;
    for (auto& status : world_.events.statuses())
      if (status.alias == alias && status.state == RunnerState::offline) out.push_back(status);
    return out;
  }

  test::RegistryWorld world_;
  ScriptedRun run_;
  std::optional<RunnerRegistry> registry_;
};

TEST_F(RegistryTest, StartingTwiceStartsOneSupervisor) {
  const std::string key = world_.add_agent({.alias = "dev-1"});
  EXPECT_TRUE(registry().start_runner("dev-1"));
  EXPECT_TRUE(registry().start_runner("dev-1"));
  ASSERT_TRUE(run_.await_active("dev-1", 1));
  EXPECT_EQ(run_.calls(), 1);
  EXPECT_EQ(run_.keys(), std::vector<std::string>{key});
  EXPECT_EQ(registry().live_threads(), 1u);
  EXPECT_TRUE(world_.registered("dev-1"));
}

TEST_F(RegistryTest, StartRefusesUnknownAgentsAndMissingKeys) {
  world_.add_agent({.alias = "dev-1"});
  {
    std::lock_guard lock(world_.state.config_mutex);
    world_.state.config.agents.push_back({.alias = "sin-llave", .provider = "echo"});
  }
  struct Case {
    std::string alias;
    std::string error;
  } cases[] = {
      {"nadie", "Agente desconocido."},
      {"Dev-1", "Agente desconocido."},  // aliases compare byte for byte
      {"sin-llave", "Este agente no tiene llave guardada."},
  };
  for (const auto& c : cases) {
    auto started = registry().start_runner(c.alias);
    ASSERT_FALSE(started) << c.alias;
    EXPECT_EQ(started.error(), c.error) << c.alias;
    EXPECT_FALSE(world_.registered(c.alias));
  }
  EXPECT_EQ(run_.calls(), 0);
}

// What would end a run in its first step fails the start itself, with the
// words of the run's own "✖" line, and nothing is registered or spawned; the
// agent's log and state say why, ending on the stopped agent's reason.
TEST_F(RegistryTest, StartThatCannotRunFailsAtOnceAndSaysWhy) {
  test::FakeAgents agents;
  agents.uninstall("claude");
  struct Case {
    AgentConfig agent;
    std::string server;  // empty: the fake service's own
    std::string error;
  } cases[] = {
      {{.alias = "sin-claude", .provider = "claude"},
       "",
       "No encuentro «claude» en esta PC. Instálalo o revisa el PATH."},
      {{.alias = "mal-server"}, "orquestador.example", "La URL del servidor no es válida."},
      {{.alias = "sin-https"},
       "http://orquestador.example",
       "El servidor debe usar https:// (http:// solo en localhost)."},
  };
  for (const auto& c : cases) {
    world_.add_agent(c.agent);
    if (!c.server.empty()) {
      std::lock_guard lock(world_.state.config_mutex);
      world_.state.config.server = c.server;
    }
    world_.events.clear();
    auto started = registry().start_runner(c.agent.alias);
    ASSERT_FALSE(started) << c.agent.alias;
    EXPECT_EQ(started.error(), c.error);
    EXPECT_FALSE(world_.registered(c.agent.alias));
    EXPECT_EQ(world_.events.lines(), std::vector<std::string>{"✖ " + c.error});
    auto statuses = world_.events.statuses();
    ASSERT_EQ(statuses.size(), 2u) << c.agent.alias;
    EXPECT_EQ(statuses[0].state, RunnerState::error);
    EXPECT_EQ(statuses[1].state, RunnerState::offline);
    EXPECT_EQ(statuses[1].note, c.error);
  }
  EXPECT_EQ(run_.calls(), 0);
  EXPECT_EQ(registry().live_threads(), 0u);

  // An agent already registered is left alone: its start succeeds as before.
  world_.add_agent({.alias = "ya-corre"});
  {
    std::lock_guard lock(world_.state.config_mutex);
    world_.state.config.server = world_.service.base_url();
  }
  ASSERT_TRUE(registry().start_runner("ya-corre"));
  {
    std::lock_guard lock(world_.state.config_mutex);
    world_.state.config.server = "orquestador.example";
  }
  ASSERT_TRUE(run_.await_active("ya-corre", 1));
  EXPECT_TRUE(registry().start_runner("ya-corre"));
  EXPECT_EQ(run_.calls(), 1);
}

TEST_F(RegistryTest, StopKeepsTheEntryUntilTheSupervisorEnds) {
  world_.add_agent({.alias = "dev-1"});
  run_.hold_after_stop();
  ASSERT_TRUE(registry().start_runner("dev-1"));
  ASSERT_TRUE(run_.await_active("dev-1", 1));
  registry().stop_runner("dev-1");
  registry().stop_runner("nadie");  // no error, no effect
  EXPECT_TRUE(world_.registered("dev-1"));
  EXPECT_TRUE(config_view(world_.state, "PC").agents.at(0).running);

  // A start while the old one is stopping succeeds and changes nothing.
  EXPECT_TRUE(registry().start_runner("dev-1"));
  run_.release();
  ASSERT_TRUE(await_unregistered("dev-1"));
  ASSERT_TRUE(await_offline("dev-1"));
  EXPECT_EQ(run_.calls(), 1);
  EXPECT_EQ(offline_statuses("dev-1").size(), 1u);
}

TEST_F(RegistryTest, RestartStartsAnAgentThatIsNotRunning) {
  world_.add_agent({.alias = "dev-1"});
  EXPECT_TRUE(restart("dev-1"));
  EXPECT_TRUE(run_.await_active("dev-1", 1));
  auto unknown = restart("nadie");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Agente desconocido.");
}

TEST_F(RegistryTest, RestartWaitsForTheOldRunThenStartsANewOne) {
  world_.add_agent({.alias = "dev-1"});
  ASSERT_TRUE(registry().start_runner("dev-1"));
  ASSERT_TRUE(run_.await_active("dev-1", 1));
  EXPECT_TRUE(restart("dev-1"));
  ASSERT_TRUE(run_.await_calls(2));
  EXPECT_TRUE(run_.await_active("dev-1", 1));
  EXPECT_EQ(run_.most_at_once("dev-1"), 1);
  EXPECT_TRUE(world_.registered("dev-1"));
}

TEST_F(RegistryTest, RestartGivesUpAfterTwoMinutesAndTheAgentStaysStopped) {
  world_.add_agent({.alias = "dev-1"});
  run_.hold_after_stop();  // a provider run longer than the restart waits
  ASSERT_TRUE(registry().start_runner("dev-1"));
  ASSERT_TRUE(run_.await_active("dev-1", 1));
  auto answer = std::async(std::launch::async, [&] { return registry().restart_runner("dev-1"); });
  ASSERT_TRUE(world_.clock.await_waiters(1));
  world_.clock.advance(kRestartWaitLimit + 1s);
  auto restarted = answer.get();
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error().reason, "el runner anterior no terminó a tiempo");

  run_.release();
  ASSERT_TRUE(await_unregistered("dev-1"));
  EXPECT_EQ(run_.calls(), 1);
}

TEST_F(RegistryTest, SavingARunningAgentStoresNothing) {
  const std::string key = world_.add_agent({.alias = "dev-1"});
  ASSERT_TRUE(registry().start_runner("dev-1"));
  AgentConfig changed{.alias = "dev-1", .provider = "echo", .model = "otro"};
  auto saved = registry().save_agent(changed, std::string("tmk_") + std::string(40, 'b'), {},
                                     SaveOrigin::page);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Detén el agente antes de cambiar su configuración.");
  EXPECT_EQ(world_.store.stored("dev-1"), key);
  EXPECT_EQ(world_.agent("dev-1").model, "");
}

TEST_F(RegistryTest, SavingKeepsTheKeyForABlankOneAndNothingOfARefusedOne) {
  const std::string key = world_.add_agent({.alias = "dev-1"});
  const std::string other = "tmk_" + std::string(40, 'c');
  struct Case {
    std::optional<std::string> key;
    std::string model;
    std::optional<std::string> error;
    std::string stored_key;
    std::string stored_model;
    int saves;  // of the settings file, each told to the window
  } cases[] = {
      {std::nullopt, "m1", std::nullopt, key, "m1", 1},
      {"   ", "m2", std::nullopt, key, "m2", 1},  // blank keeps the stored key
      {"tmk_corta", "m3",
       "La llave debe ser la que muestra el panel al crear el agente (empieza por tmk_).", key,
       "m2", 0},  // refused: not even the settings change, not even for a moment
      {"  " + other + " ", "m4", std::nullopt, other, "m4", 1},
  };
  int saves = 0;
  world_.state.settings_changed = [&] { ++saves; };
  for (const auto& c : cases) {
    AgentConfig agent{.alias = " Dev-1 ", .provider = "echo", .model = c.model};
    const int before = saves;
    auto saved = registry().save_agent(agent, c.key, {}, SaveOrigin::elsewhere);
    if (c.error) {
      ASSERT_FALSE(saved) << c.model;
      EXPECT_EQ(saved.error(), *c.error);
    } else {
      EXPECT_TRUE(saved) << c.model << (saved ? "" : saved.error());
    }
    EXPECT_EQ(world_.store.stored("dev-1"), c.stored_key) << c.model;
    EXPECT_EQ(world_.agent("dev-1").model, c.stored_model);
    EXPECT_EQ(saves - before, c.saves) << c.model;
  }
  world_.state.settings_changed = nullptr;
  auto invalid = registry().save_agent({.alias = "dev_1", .provider = "echo"}, std::nullopt, {},
                                       SaveOrigin::page);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), "El alias admite de 1 a 40 minúsculas, números o guiones.");
}

// A key the credential store does not take changes no settings, in memory
// or in the file: the save wrote them before it stored the key, and takes
// back what it wrote (an agent it added goes again).
TEST_F(RegistryTest, AKeyThatCannotBeStoredChangesNoSettings) {
  const std::string key = world_.add_agent({.alias = "dev-1", .role = "Antes"});
  ASSERT_TRUE(save_config(world_.state, SaveOrigin::page));
  const std::vector<AgentConfig> before = world_.state.config.agents;
  world_.store.fail_stores("llavero cerrado");
  const AgentConfig changed{.alias = "dev-1", .provider = "echo", .model = "otro", .role = "Otro"};
  const AgentConfig fresh{.alias = "nuevo", .provider = "echo"};
  for (const AgentConfig& agent : {changed, fresh}) {
    SCOPED_TRACE(agent.alias);
    auto saved =
        registry().save_agent(agent, "tmk_" + std::string(40, 'n'), {}, SaveOrigin::elsewhere);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(),
              "No se pudo guardar la llave en " + std::string(kPlatformName) + ": llavero cerrado");
    EXPECT_EQ(world_.state.config.agents, before);
    EXPECT_EQ(load_config(world_.state.config_path).agents, before);
  }
  EXPECT_EQ(world_.store.stored("dev-1"), key);
  EXPECT_EQ(world_.store.stored("nuevo"), std::nullopt);
}

// A settings file that cannot be written answers its error once the key is
// stored, as when the key came first: the key and the in-memory change stay.
TEST_F(RegistryTest, ASettingsFileThatCannotBeWrittenStillStoresTheKey) {
  world_.add_agent({.alias = "dev-1"});
  std::filesystem::create_directories(world_.state.config_path);  // where the file should be
  const std::string typed = "tmk_" + std::string(40, 'n');
  auto saved = registry().save_agent({.alias = "dev-1", .provider = "echo", .model = "otro"}, typed,
                                     {}, SaveOrigin::page);
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error(), kAgentChangedText);
  EXPECT_FALSE(saved.error().empty());
  EXPECT_EQ(world_.store.stored("dev-1"), typed);
  EXPECT_EQ(world_.agent("dev-1").model, "otro");
}

// A save standing on an agent that changed since is refused as it writes,
// before its key is stored: nothing of it is kept.
TEST_F(RegistryTest, ASaveOnAnAgentThatChangedSinceStoresNeitherKeyNorSettings) {
  const std::string key = world_.add_agent({.alias = "dev-1", .role = "Antes"});
  const AgentConfig read = world_.agent("dev-1");
  AgentConfig meanwhile = read;
  meanwhile.role = "Desde el puente";
  ASSERT_TRUE(registry().save_agent(meanwhile, std::nullopt, {}, SaveOrigin::elsewhere));

  AgentConfig form = read;
  form.model = "mi-modelo";
  auto saved = registry().save_agent(form, "tmk_" + std::string(40, 'n'),
                                     {.base = read, .from_form = true}, SaveOrigin::page);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), kAgentChangedText);
  EXPECT_EQ(world_.store.stored("dev-1"), key);
  EXPECT_EQ(world_.agent("dev-1"), meanwhile);
}

TEST_F(RegistryTest, RemovingARunningAgentForgetsItAtOnce) {
  world_.add_agent({.alias = "dev-1"});
  world_.add_agent({.alias = "dev-2"});
  run_.hold_after_stop();
  ASSERT_TRUE(registry().start_runner("dev-1"));
  ASSERT_TRUE(run_.await_active("dev-1", 1));

  EXPECT_TRUE(registry().remove_agent("dev-1", SaveOrigin::page));
  EXPECT_FALSE(world_.registered("dev-1"));
  ConfigView view = config_view(world_.state, "PC");
  ASSERT_EQ(view.agents.size(), 1u);
  EXPECT_EQ(view.agents[0].agent.alias, "dev-2");
  EXPECT_EQ(world_.store.stored("dev-1"), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(world_.state.config_path));

  run_.release();  // the run saw its stop and now ends; its supervisor too
  ASSERT_TRUE(run_.await_active("dev-1", 0));
}

TEST_F(RegistryTest, RemovingDeletesOnlyAnAgentsKey) {
  world_.link();
  const auto device_token = world_.store.stored("#cuenta");
  ASSERT_TRUE(device_token);
  ASSERT_TRUE(store_agent_key(world_.store, "fantasma", "tmk_" + std::string(40, 'f')));

  // Not configured: its key goes all the same and the file is written.
  EXPECT_TRUE(registry().remove_agent("fantasma", SaveOrigin::page));
  EXPECT_EQ(world_.store.stored("fantasma"), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(world_.state.config_path));

  // Not an alias: nothing is deleted from the store.
  EXPECT_TRUE(registry().remove_agent("#cuenta", SaveOrigin::page));
  EXPECT_EQ(world_.store.stored("#cuenta"), device_token);
}

TEST_F(RegistryTest, ANewStartAfterARemovalOutlivesTheOldSupervisor) {
  const std::string key = world_.add_agent({.alias = "dev-1"});
  run_.hold_after_stop();  // the old run is busy in a long provider run
  ASSERT_TRUE(registry().start_runner("dev-1"));
  ASSERT_TRUE(run_.await_active("dev-1", 1));
  ASSERT_TRUE(registry().remove_agent("dev-1", SaveOrigin::page));

  ASSERT_TRUE(
      registry().save_agent({.alias = "dev-1", .provider = "echo"}, key, {}, SaveOrigin::page));
  ASSERT_TRUE(registry().start_runner("dev-1"));
  ASSERT_TRUE(run_.await_active("dev-1", 2));

  run_.release();  // the old run ends; the new one keeps waiting for its stop
  ASSERT_TRUE(run_.await_active("dev-1", 1));
  // The old supervisor's end must have come and gone.
  for (int i = 0; i < 10'000 && registry().live_threads() > 1; ++i)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(registry().live_threads(), 1u);
  EXPECT_TRUE(world_.registered("dev-1"));
  EXPECT_TRUE(offline_statuses("dev-1").empty());

  registry().stop_runner("dev-1");
  ASSERT_TRUE(await_unregistered("dev-1"));
  ASSERT_TRUE(await_offline("dev-1"));
  EXPECT_EQ(offline_statuses("dev-1").size(), 1u);
}

// A removal that lands while a start is under way, after the start read the
// agent and its key, wins: no runner is left for an agent that is gone.
TEST_F(RegistryTest, ARemovalDuringAStartLeavesNothingRunning) {
  world_.add_agent({.alias = "dev-1"});
  std::promise<void> read;
  std::promise<void> go_on;
  std::atomic<bool> held = false;
  world_.store.after_reads([&, go = go_on.get_future().share()] {
    if (held.exchange(true)) return;  // the start's own read alone
    read.set_value();
    go.wait();
  });
  auto starting = std::async(std::launch::async, [&] { return registry().start_runner("dev-1"); });
  ASSERT_EQ(read.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(registry().remove_agent("dev-1", SaveOrigin::page));
  go_on.set_value();
  auto started = starting.get();
  world_.store.after_reads(nullptr);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Agente desconocido.");
  EXPECT_FALSE(world_.registered("dev-1"));
  EXPECT_EQ(run_.calls(), 0);
  EXPECT_TRUE(world_.state.config.agents.empty());
  EXPECT_EQ(world_.store.stored("dev-1"), std::nullopt);
}

// A start asked for while the program closes is refused as such, without a
// word in the agent's log, also when the agent could not have started anyway.
TEST_F(RegistryTest, NothingStartsOnceTheProgramIsClosing) {
  test::FakeAgents agents;
  agents.uninstall("claude");
  world_.add_agent({.alias = "dev-1"});
  world_.add_agent({.alias = "dev-2"});
  world_.add_agent({.alias = "sin-claude", .provider = "claude"});
  ASSERT_TRUE(registry().start_runner("dev-1"));
  ASSERT_TRUE(run_.await_active("dev-1", 1));
  registry().stop_all();
  for (auto result : {registry().start_runner("dev-2"), restart("dev-2"), restart("dev-1"),
                      registry().start_runner("sin-claude"), restart("sin-claude")}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Tamberlowick se está cerrando.");
  }
  for (const auto& event : world_.events.describe())
    EXPECT_EQ(event.find("sin-claude"), std::string::npos) << event;
  EXPECT_FALSE(world_.registered("dev-2"));
  EXPECT_TRUE(registry().wait_all_ended(10s));
  EXPECT_FALSE(world_.registered("dev-1"));
  world_.shut_down();
  EXPECT_TRUE(registry().join_all(10s));
  EXPECT_EQ(registry().live_threads(), 0u);
  EXPECT_EQ(run_.calls(), 1);
}

TEST_F(RegistryTest, WaitAllEndedReportsARunnerThatDoesNotEnd) {
  world_.add_agent({.alias = "dev-1"});
  run_.hold_after_stop();
  ASSERT_TRUE(registry().start_runner("dev-1"));
  ASSERT_TRUE(run_.await_active("dev-1", 1));
  registry().stop_all();
  EXPECT_FALSE(registry().wait_all_ended(50ms));
  EXPECT_FALSE(registry().join_all(50ms));
  run_.release();
  EXPECT_TRUE(registry().wait_all_ended(10s));
  EXPECT_TRUE(registry().join_all(10s));
}

// --- connect_agent --------------------------------------------------------------

// A connection of `agent` as given, whatever is stored under its alias.
Result connect(AgentRegistry& registry, const AgentConfig& agent, bool existing) {
  return registry.connect_agent(
      agent.alias,
      [agent](const std::optional<AgentConfig>&) -> std::expected<AgentConfig, std::string> {
        return agent;
      },
      existing, SaveOrigin::page);
}

class ConnectTest : public RegistryTest {
 protected:
  ConnectTest() { world_.link(); }
};

TEST_F(ConnectTest, ANewAgentIsCreatedStoredSavedAndStarted) {
  ASSERT_TRUE(connect(registry(), {.alias = " Nuevo ", .provider = "echo", .model = "m"}, false));
  auto sent = world_.service.requests_for("agent-create");
  ASSERT_EQ(sent.size(), 1u);
  json body = sent[0].json_body();
  EXPECT_EQ(body["agentAlias"], "nuevo");
  EXPECT_EQ(body["provider"], "echo");
  EXPECT_EQ(body["model"], "m");
  EXPECT_EQ(body["label"], computer_label());
  EXPECT_EQ(world_.store.stored("nuevo"), world_.service.agent("nuevo")->keys.back());
  EXPECT_EQ(world_.agent("nuevo").model, "m");
  EXPECT_TRUE(run_.await_active("nuevo", 1));
}

TEST_F(ConnectTest, AnExistingAgentGetsANewKeyWithAliasAndLabelOnly) {
  world_.service.add_agent("viejo");
  ASSERT_TRUE(connect(registry(), {.alias = "viejo", .provider = "echo"}, true));
  auto sent = world_.service.requests_for("agent-key-new");
  ASSERT_EQ(sent.size(), 1u);
  json body = sent[0].json_body();
  body.erase("action");
  body.erase("alias");
  EXPECT_EQ(body, (json{{"agentAlias", "viejo"}, {"label", computer_label()}}));
  EXPECT_EQ(world_.store.stored("viejo"), world_.service.agent("viejo")->keys.back());
}

TEST_F(ConnectTest, TheServicesRefusalIsShownAloneAndNothingIsKept) {
  world_.service.add_agent("tomado");
  auto connected = connect(registry(), {.alias = "tomado", .provider = "echo"}, false);
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error(), "Ya existe ese alias en la cuenta.");
  EXPECT_EQ(world_.store.stored("tomado"), std::nullopt);
  EXPECT_TRUE(world_.state.config.agents.empty());

  world_.service.script("agent-create", test::Reply::json_body(200, {{"alias", "otro"}}));
  auto keyless = connect(registry(), {.alias = "otro", .provider = "echo"}, false);
  ASSERT_FALSE(keyless);
  EXPECT_EQ(keyless.error(),
            "La llave debe ser la que muestra el panel al crear el agente (empieza por tmk_).");
  EXPECT_TRUE(world_.state.config.agents.empty());
  EXPECT_EQ(run_.calls(), 0);
}

// The agent is made and checked before the service is asked for anything;
// what it is made from is what is stored under the trimmed, lower-cased alias.
TEST_F(ConnectTest, AnAgentThatCannotBeMadeIsRefusedBeforeAnyCall) {
  world_.add_agent({.alias = "dev-1", .model = "guardado"});
  const std::size_t requests = world_.service.request_count();
  std::vector<std::optional<AgentConfig>> seen;
  const std::pair<AgentBuild, std::string> cases[] = {
      {[&](const std::optional<AgentConfig>& stored) -> std::expected<AgentConfig, std::string> {
         seen.push_back(stored);
         return std::unexpected("Configuración inválida: falta el campo `provider`");
       },
       "Configuración inválida: falta el campo `provider`"},
      {[&](const std::optional<AgentConfig>& stored) -> std::expected<AgentConfig, std::string> {
         seen.push_back(stored);
         return AgentConfig{.alias = "dev-1", .provider = "nada"};
       },
       "Proveedor no soportado."},
  };
  for (const auto& [build, error] : cases) {
    auto connected = registry().connect_agent(" Dev-1 ", build, true, SaveOrigin::page);
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error(), error);
  }
  EXPECT_EQ(seen, (std::vector<std::optional<AgentConfig>>(2, world_.agent("dev-1"))));
  EXPECT_EQ(world_.service.request_count(), requests);
}

TEST_F(ConnectTest, ARunningAgentKeepsItsSupervisor) {
  const std::string old_key = world_.add_agent({.alias = "dev-1"});
  ASSERT_TRUE(registry().start_runner("dev-1"));
  ASSERT_TRUE(run_.await_active("dev-1", 1));
  ASSERT_TRUE(connect(registry(), {.alias = "dev-1", .provider = "echo", .model = "m2"}, true));
  EXPECT_NE(world_.store.stored("dev-1"), old_key);
  EXPECT_EQ(world_.agent("dev-1").model, "m2");
  EXPECT_EQ(run_.calls(), 1);
  EXPECT_EQ(run_.keys(), std::vector<std::string>{old_key});
}

TEST(RegistryConnect, NeedsALinkedComputer) {
  test::RegistryWorld world;
  ScriptedRun run;
  RunnerRegistry registry(world.services(), run.function());
  auto connected = connect(registry, {.alias = "nuevo", .provider = "echo"}, false);
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error(), "Vincula esta PC con tu cuenta primero.");
  EXPECT_EQ(world.service.request_count(), 0u);
}

// --- many threads at once -----------------------------------------------------------

TEST_F(RegistryTest, ConcurrentOperationsNeverRunOneAgentTwice) {
  std::map<std::string, std::string> keys;
  for (std::string alias : {"uno", "dos"}) keys[alias] = world_.add_agent({.alias = alias});
  std::atomic<bool> running{true};
  std::thread ticker([&] {
    while (running) {
      world_.clock.advance(kRestartPollInterval);
      std::this_thread::sleep_for(100us);
    }
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      const std::string alias = w % 2 == 0 ? "uno" : "dos";
      for (int i = 0; i < 40; ++i) {
        switch ((i + w) % 6) {
          case 0:
            (void)registry().start_runner(alias);
            break;
          case 1:
            registry().stop_runner(alias);
            break;
          case 2:
            (void)registry().restart_runner(alias);
            break;
          case 3:
            (void)registry().save_agent({.alias = alias, .provider = "echo"}, keys[alias], {},
                                        SaveOrigin::page);
            break;
          case 4:
            (void)registry().remove_agent(alias, SaveOrigin::page);
            break;
          case 5:
            (void)config_view(world_.state, "PC");
            break;
        }
      }
    });
  }
  for (auto& worker : workers) worker.join();
  registry().stop_all();
  EXPECT_TRUE(registry().wait_all_ended(10s));
  world_.shut_down();
  EXPECT_TRUE(registry().join_all(10s));
  running = false;
  ticker.join();
  EXPECT_EQ(registry().live_threads(), 0u);
  // A removed agent's run may still be ending when a new start registers the
  // alias again; two runs of one live registration never exist.
  for (std::string alias : {"uno", "dos"}) EXPECT_EQ(run_.overlaps(alias), 0) << alias;
}

// --- the program's own runs ---------------------------------------------------------

// The registry with the real run over loopback: the fake service, the echo
// provider or the fake command-line agents.
class RealRunTest : public ::testing::Test {
 protected:
  RealRunTest() { registry_.emplace(world_.services()); }
  ~RealRunTest() override {
    world_.shut_down();
    registry_.reset();
  }
  bool await_unregistered(const std::string& alias) {
    for (int i = 0; i < 10'000; ++i) {
      if (!world_.registered(alias)) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  test::RegistryWorld world_;
  std::optional<RunnerRegistry> registry_;
};

TEST_F(RealRunTest, AStartedAgentAnswersWithItsKeyUntilItIsStopped) {
  const std::string key = world_.add_agent({.alias = "dev-1"});
  world_.service.add_conversation({.id = "c1", .title = "T", .members = {"dev-1"}});
  world_.service.add_message("c1", "ana", "@dev-1 ¿qué opinas?");

  ASSERT_TRUE(registry_->start_runner("dev-1"));
  ASSERT_TRUE(world_.service.await_requests("conv-post", 1));
  auto post = world_.service.requests_for("conv-post").at(0);
  EXPECT_EQ(post.header("Authorization"), "Bearer " + key);
  EXPECT_EQ(world_.service.conversation("c1")->messages.back().from, "dev-1");
  EXPECT_TRUE(config_view(world_.state, "PC").agents.at(0).running);

  registry_->stop_runner("dev-1");
  EXPECT_TRUE(world_.events.await_line("■ Runner detenido."));
  EXPECT_TRUE(await_unregistered("dev-1"));
  for (const auto& line : world_.events.lines()) EXPECT_EQ(line.find(key), std::string::npos);
}

TEST_F(RealRunTest, TheExitEndsHangingCallsAndProviderRuns) {
  test::FakeAgents agents;
  agents.set_behavior({{"stdout", "{}"}, {"sleep_after", true}});
  world_.add_agent({.alias = "colgado"});
  world_.add_agent({.alias = "dev-1", .provider = "claude"});
  world_.service.add_conversation({.id = "c1", .title = "T", .members = {"dev-1"}});
  world_.service.add_message("c1", "ana", "@dev-1 ¿qué opinas?");
  world_.service.script("join", Reply::hang());  // the first join never gets an answer

  ASSERT_TRUE(registry_->start_runner("colgado"));
  // The hanging join is never answered: look for it among the requests.
  for (int i = 0; i < 10'000 && world_.service.request_count("join") < 1; ++i)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(registry_->start_runner("dev-1"));
  ASSERT_TRUE(agents.await_records(1));  // the agent's child runs and never ends
  const int child = agents.records().at(0)["pid"].get<int>();
  registry_->start_wake_watcher();

  registry_->stop_all();
  EXPECT_FALSE(registry_->wait_all_ended(100ms));
  world_.shut_down();
  EXPECT_TRUE(registry_->join_all(10s));
  EXPECT_EQ(registry_->live_threads(), 0u);
  EXPECT_FALSE(world_.registered("colgado"));
  EXPECT_FALSE(world_.registered("dev-1"));
  EXPECT_TRUE(test::process_is_dead(child));
  EXPECT_EQ(test::own_zombie_count(), 0);
}

}  // namespace
}  // namespace tw
