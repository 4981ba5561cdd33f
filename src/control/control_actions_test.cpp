#include "control/control_actions.h"

#include <atomic>
#include <charconv>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "config/agent_write.h"
#include "config/credentials.h"
#include "config/settings_file.h"
#include "control/control_test_fixture.h"
#include "platform/platform_name.h"
#include "runner/runner_events.h"
#include "runner/runner_registry.h"
#include "support/agent_print.h"
#include "support/registry_world.h"
#include "support/scripted_run.h"

namespace tw {
namespace {

using test::Reply;

class ControlActionsTest : public test::ControlEndpointTest {};

constexpr const char* kView = "VIEW";  // the answer is the current configuration view

struct ActionCase {
  std::string name;
  std::string body;
  int status;
  std::string expected;  // exact JSON text, kView, or a prefix ending in "..."
  std::vector<std::string> calls;
};

TEST_F(ControlActionsTest, ActionsTable) {
  start();
  for (int i = 1; i <= 400; ++i)
    logs.record(runner_log_payload({.alias = "agente-1", .line = std::to_string(i)}));
  auto lines = [](int n) { return "lineas:" + std::to_string(n); };
  const std::string unknown = R"({"error":"Acción de control desconocida."})";
  const std::string no_alias = R"({"error":"Indica el alias del agente."})";
  const ActionCase cases[] = {
      {"upper-case action", R"({"action":"ESTADO"})", 400, unknown, {}},
      {"numeric action", R"({"action":5})", 400, unknown, {}},
      {"no action", R"({"alias":"agente-1"})", 400, unknown, {}},
      {"array body", "[1,2]", 400, unknown, {}},
      {"text body", R"("estado")", 400, unknown, {}},
      {"estado ignores the alias", R"({"action":"estado","alias":"???"})", 200, kView, {}},
      {"detener trims and lower-cases",
       R"({"action":"detener","alias":" Agente-1 "})",
       200,
       kView,
       {"stop_runner agente-1"}},
      {"detener not running",
       R"({"action":"detener","alias":"nadie"})",
       200,
       kView,
       {"stop_runner nadie"}},
      {"41 characters",
       R"({"action":"detener","alias":")" + std::string(41, 'a') + "\"}",
       400,
       no_alias,
       {}},
      {"40 characters",
       R"({"action":"iniciar","alias":")" + std::string(40, 'a') + "\"}",
       200,
       kView,
       {"start_runner " + std::string(40, 'a')}},
      {"empty alias", R"({"action":"detener","alias":""})", 400, no_alias, {}},
      {"underscore", R"({"action":"detener","alias":"a_b"})", 400, no_alias, {}},
      {"numeric alias", R"({"action":"quitar","alias":7})", 400, no_alias, {}},
      {"leading hyphen", R"({"action":"reiniciar","alias":"-a"})", 400, no_alias, {}},
      {"zero byte ends nothing early",
       std::string("{\"action\":\"quitar\",\"alias\":\"agente-1\"}\0 junk", 44),
       400,
       R"({"error":"El cuerpo debe ser JSON."})",
       {}},
      {"quitar unknown alias",
       R"({"action":"quitar","alias":"nadie"})",
       200,
       kView,
       {"remove_agent nadie"}},
      {"iniciar",
       R"({"action":"iniciar","alias":"agente-2"})",
       200,
       kView,
       {"start_runner agente-2"}},
      {"reiniciar",
       R"({"action":"reiniciar","alias":"AGENTE-3"})",
       200,
       kView,
       {"restart_runner agente-3"}},
      {"registro 0", R"({"action":"registro","alias":"agente-1","lineas":0})", 200, lines(1), {}},
      {"registro 1000",
       R"({"action":"registro","alias":"agente-1","lineas":1000})",
       200,
       lines(300),
       {}},
      {"registro -3",
       R"({"action":"registro","alias":"agente-1","lineas":-3})",
       200,
       lines(40),
       {}},
      {"registro 10.0",
       R"({"action":"registro","alias":"agente-1","lineas":10.0})",
       200,
       lines(40),
       {}},
      {"registro text",
       R"({"action":"registro","alias":"agente-1","lineas":"10"})",
       200,
       lines(40),
       {}},
      {"registro true",
       R"({"action":"registro","alias":"agente-1","lineas":true})",
       200,
       lines(40),
       {}},
      {"registro largest 64-bit integer",
       R"({"action":"registro","alias":"agente-1","lineas":18446744073709551615})",
       200,
       lines(300),
       {}},
      {"registro integer beyond 64 bits",
       R"({"action":"registro","alias":"agente-1","lineas":18446744073709551616})",
       200,
       lines(300),
       {}},
      {"registro 21-digit integer",
       R"({"action":"registro","alias":"agente-1","lineas":100000000000000000000})",
       200,
       lines(300),
       {}},
      {"registro 1e20",
       R"({"action":"registro","alias":"agente-1","lineas":1e20})",
       200,
       lines(40),
       {}},
      {"registro negative beyond 64 bits",
       R"({"action":"registro","alias":"agente-1","lineas":-100000000000000000000})",
       200,
       lines(40),
       {}},
      {"registro huge integer, then a fraction under the same key",
       R"({"action":"registro","alias":"agente-1","lineas":100000000000000000000,"lineas":2.5})",
       200,
       lines(40),
       {}},
      {"registro huge integer nested elsewhere",
       R"({"action":"registro","alias":"agente-1","x":{"lineas":100000000000000000000},"lineas":1e20})",
       200,
       lines(40),
       {}},
      {"registro default", R"({"action":"registro","alias":"agente-1"})", 200, lines(40), {}},
      {"registro 7", R"({"action":"registro","alias":"agente-1","lineas":7})", 200, lines(7), {}},
      {"registro silent alias",
       R"({"action":"registro","alias":"agente-2"})",
       200,
       R"({"lineas":[]})",
       {}},
      {"registro bad alias", R"({"action":"registro","lineas":3})", 400, no_alias, {}},
      {"configurar unknown even with complete fields",
       R"({"action":"configurar","alias":"otro","campos":{"provider":"echo"}})",
       400,
       R"({"error":"Ese agente no está en esta PC. Usa conectar_agente para sumarlo."})",
       {}},
      {"configurar text for a number",
       R"({"action":"configurar","alias":"agente-1","campos":{"everySecs":"10"}})",
       400,
       R"({"error":"Configuración inválida: se esperaba un número entero no negativo en )"
       R"(`everySecs` y llegó el texto \"10\""})",
       {}},
      {"configurar 500",
       R"({"action":"configurar","alias":"agente-1","campos":{"everySecs":500}})",
       200,
       kView,
       {"save_agent agente-1"}},
      {"conectar with a provider",
       R"({"action":"conectar","alias":"Nuevo","campos":{"provider":"echo"}})",
       200,
       kView,
       {"connect_agent nuevo"}},
      {"cuenta off the list",
       R"({"action":"cuenta","llamada":"device-revoke"})",
       400,
       R"({"error":"Acción no disponible en la app."})",
       {}},
      {"cuenta unlinked",
       R"({"action":"cuenta","llamada":"map","datos":{}})",
       400,
       R"({"error":"Vincula esta PC con tu cuenta primero."})",
       {}},
  };
  for (const auto& c : cases) {
    registry.clear_calls();
    auto answer = post(c.body);
    EXPECT_EQ(answer.status, c.status) << c.name;
    if (c.expected == kView) {
      EXPECT_EQ(answer.body, view_text()) << c.name;
    } else if (c.expected.starts_with("lineas:")) {
      auto value = answer.value();
      std::size_t count = std::stoul(c.expected.substr(7));
      ASSERT_EQ(value["lineas"].size(), count) << c.name;
      EXPECT_EQ(value["lineas"].back(), std::string("10:20:30Z 400")) << c.name;
    } else if (c.expected.ends_with("...")) {
      EXPECT_TRUE(answer.body.starts_with(c.expected.substr(0, c.expected.size() - 3)))
          << c.name << ": " << answer.body;
    } else {
      EXPECT_EQ(answer.body, c.expected) << c.name;
    }
    EXPECT_EQ(registry.call_names(), c.calls) << c.name;
  }
  EXPECT_EQ(service.request_count(), 0u);
}

TEST_F(ControlActionsTest, MergedFieldsReachTheRegistry) {
  start();
  auto calls_after = [&](const std::string& body) {
    registry.clear_calls();
    auto answer = post(body);
    EXPECT_EQ(answer.status, 200) << body << answer.body;
    auto calls = registry.calls();
    EXPECT_EQ(calls.size(), 1u) << body;
    return calls.empty() ? test::FakeRegistry::Call{} : calls[0];
  };

  // The alias of the fields and nulls are skipped: the settings stay as they were.
  auto same = calls_after(
      R"({"action":"configurar","alias":"agente-2","campos":{"alias":"otro","model":null}})");
  EXPECT_EQ(same.agent, state.config.agents[1]);
  EXPECT_EQ(same.key, std::nullopt);
  // It writes only on the agent it read, all of it, and the window is told.
  EXPECT_EQ(same.basis.base, state.config.agents[1]);
  EXPECT_FALSE(same.basis.from_form);
  EXPECT_EQ(same.origin, SaveOrigin::elsewhere);

  // The validation of the registry clamps; the action hands the value over as given.
  auto every =
      calls_after(R"({"action":"configurar","alias":"agente-1","campos":{"everySecs":500,"x":1}})");
  ASSERT_TRUE(every.agent);
  EXPECT_EQ(every.agent->everySecs, 500u);

  // conectar hands over its merge, which the registry makes onto whatever is
  // stored when it writes. Onto nothing: the fields over the alias alone,
  // with every default; "existente" counts only as a JSON boolean.
  auto fresh = calls_after(
      R"({"action":"conectar","alias":" Nuevo ","campos":{"provider":"echo"},"existente":"true"})");
  EXPECT_EQ(fresh.alias, "nuevo");
  ASSERT_TRUE(fresh.build);
  auto made = fresh.build(std::nullopt);
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, (AgentConfig{.alias = "nuevo", .provider = "echo"}));
  EXPECT_FALSE(fresh.existing);
  auto again = calls_after(
      R"({"action":"conectar","alias":"agente-3","campos":{"model":"qwen"},"existente":true})");
  EXPECT_TRUE(again.existing);
  ASSERT_TRUE(again.build);
  made = again.build(state.config.agents[2]);
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, (AgentConfig{.alias = "agente-3", .provider = "ollama", .model = "qwen"}));
  made = again.build(AgentConfig{.alias = "agente-3", .provider = "echo", .everySecs = 30});
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, (AgentConfig{
                       .alias = "agente-3", .provider = "echo", .model = "qwen", .everySecs = 30}));
  auto onto_nothing = again.build(std::nullopt);
  ASSERT_FALSE(onto_nothing);
  EXPECT_EQ(onto_nothing.error(), "Configuración inválida: falta el campo `provider`");
  EXPECT_EQ(again.origin, SaveOrigin::elsewhere);
  EXPECT_EQ(calls_after(R"({"action":"quitar","alias":"agente-3"})").origin, SaveOrigin::elsewhere);
}

TEST_F(ControlActionsTest, OperationErrorsPassThrough) {
  start();
  const std::pair<const char*, const char*> cases[] = {
      {"save_agent", "Detén el agente antes de cambiar su configuración."},
      {"start_runner", "Agente desconocido."},
      {"restart_runner", "el runner anterior no terminó a tiempo"},
      {"remove_agent", "No space left on device"},
      {"connect_agent", "Vincula esta PC con tu cuenta primero."},
  };
  for (auto [operation, error] : cases) registry.fail(operation, error);
  const char* bodies[] = {
      R"({"action":"configurar","alias":"agente-1","campos":{}})",
      R"({"action":"iniciar","alias":"agente-1"})",
      R"({"action":"reiniciar","alias":"agente-1"})",
      R"({"action":"quitar","alias":"agente-1"})",
      R"({"action":"conectar","alias":"agente-1"})",
  };
  for (std::size_t i = 0; i < std::size(bodies); ++i) {
    auto answer = post(bodies[i]);
    EXPECT_EQ(answer.status, 400) << bodies[i];
    EXPECT_EQ(answer.value(), json({{"error", cases[i].second}})) << bodies[i];
  }
}

TEST_F(ControlActionsTest, ViewKeysAreSortedAtEveryLevel) {
  start();
  auto answer = post(R"({"action":"estado"})");
  ASSERT_EQ(answer.status, 200);
  EXPECT_TRUE(answer.body.starts_with(R"({"account":null,"agents":[{"alias":"agente-1",)"))
      << answer.body;
  EXPECT_NE(answer.body.find(R"("timeoutSecs":600,"web":false})"), std::string::npos);
  EXPECT_TRUE(answer.body.ends_with(R"("server":")" + service.base_url() + "\"}"));
}

TEST_F(ControlActionsTest, AccountCallAnswersTheServiceUnchanged) {
  auto device = service.add_device();
  ASSERT_TRUE(store_device_token(store, device).has_value());
  state.config.account = Account{.alias = "ana", .deviceId = "d1", .server = service.base_url()};
  service.script_always(
      "conv-list", Reply::raw(200, R"({"zeta":[3],"alpha":{"b":1,"a":2}})", "application/json"));
  start();
  auto answer = post(R"({"action":"cuenta","llamada":"conv-list","datos":{"x":"ñ"}})");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"alpha":{"a":2,"b":1},"zeta":[3]})");
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].json_body()["x"], "ñ");
}

// A 2xx answer that cannot be read is a failed call, never the service's
// answer.
TEST_F(ControlActionsTest, AnAccountCallAnswerThatCannotBeReadFails) {
  auto device = service.add_device();
  ASSERT_TRUE(store_device_token(store, device).has_value());
  state.config.account = Account{.alias = "ana", .deviceId = "d1", .server = service.base_url()};
  start();
  const std::pair<const char*, Reply> cases[] = {
      {"not JSON", Reply::raw(200, "<html>listo</html>", "text/html")},
      {"empty", Reply::raw(200, "", "application/json")},
      {"cut short", Reply::raw(200, R"({"conversations":[{"id":"c1")", "application/json")},
  };
  for (const auto& [name, reply] : cases) {
    service.clear_scripts();
    service.script_always("conv-list", reply);
    auto answer = post(R"({"action":"cuenta","llamada":"conv-list"})");
    EXPECT_EQ(answer.status, 400) << name;
    EXPECT_EQ(answer.body, R"({"error":"Respuesta inesperada del servidor."})") << name;
  }
}

// An action whose answer nobody reads may be answered with nothing: that is
// the service's null, a round opened or a wake asked for.
TEST_F(ControlActionsTest, AnEmptyAnswerToAnActionNobodyReadsIsNull) {
  auto device = service.add_device();
  ASSERT_TRUE(store_device_token(store, device).has_value());
  state.config.account = Account{.alias = "ana", .deviceId = "d1", .server = service.base_url()};
  start();
  service.script("conv-round", Reply::raw(200, "", "application/json"));
  service.script("conv-wake", Reply::raw(204, ""));
  for (const char* call : {"conv-round", "conv-wake"}) {
    auto answer = post(R"({"action":"cuenta","llamada":")" + std::string(call) +
                       R"(","datos":{"id":"c1","member":"dev-1"}})");
    EXPECT_EQ(answer.status, 200) << call;
    EXPECT_EQ(answer.body, "null") << call;
  }
  EXPECT_EQ(service.request_count("conv-round"), 1u);
  EXPECT_EQ(service.request_count("conv-wake"), 1u);
}

TEST_F(ControlActionsTest, ProvidersLeaveTheCodexPathAlone) {
  start();
  auto answer = post(R"({"action":"proveedores"})");
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(answer.value().is_array()) << answer.body;
  EXPECT_EQ(state.config.codexBin, "");
  EXPECT_FALSE(std::filesystem::exists(state.config_path));
}

// configurar, conectar, quitar and the window's saves of one agent, over the
// real registry. Each writes only on the agent it read, so a save that lands
// between another's read and its write is never replaced unseen.
class SavesMeetTest : public ::testing::Test {
 protected:
  SavesMeetTest() {
    key_ = world_.add_agent(stored());
    registry_.emplace(world_.services(), run_.function());
  }
  ~SavesMeetTest() override {
    run_.release();
    world_.shut_down();
    registry_.reset();
  }

  static AgentConfig stored() { return {.alias = "agente-1", .provider = "echo", .role = "Antes"}; }

  std::expected<json, std::string> control(AgentRegistry& registry, const char* body) {
    ControlContext context{world_.state, logs_, registry};
    return run_action(context, RequestBody{json::parse(body)});
  }

  // The window's «Guardar» of the form filled from `base`, with `role` typed.
  std::expected<void, std::string> window_save(const std::string& role, const AgentConfig& base,
                                               std::optional<std::string> key = std::nullopt) {
    AgentConfig form = base;
    form.role = role;
    return registry_->save_agent(form, key, {.base = base, .from_form = true}, SaveOrigin::page);
  }

  using Hook = void (test::MemoryCredentialStore::*)(std::function<void()>);

  // Runs `work` on a thread of its own, holds it where the credential
  // store's `hook` calls (as it begins to store a key, or once it removed
  // one), runs `meanwhile` here, then lets it go on; its answer.
  std::expected<void, std::string> held_at(
      Hook hook, const std::function<std::expected<void, std::string>()>& work,
      const std::function<void()>& meanwhile) {
    std::promise<void> reached;
    std::promise<void> go_on;
    (world_.store.*hook)([&, go = go_on.get_future().share()] {
      reached.set_value();
      go.wait();
    });
    auto working = std::async(std::launch::async, work);
    if (reached.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready)
      meanwhile();
    else
      ADD_FAILURE() << "the credential store was never reached";
    go_on.set_value();
    auto answer = working.get();
    (world_.store.*hook)(nullptr);
    return answer;
  }

  // Runs the conectar `request` on a thread of its own, holds it in the
  // service's `call` until `meanwhile` has run here, then lets the service
  // answer; conectar's answer.
  std::expected<json, std::string> conectar_held(const char* request, const char* call,
                                                 const std::function<void()>& meanwhile) {
    const std::size_t calls_before = world_.service.request_count(call);
    world_.service.script(call, Reply::model_after(std::chrono::milliseconds::max()));
    auto connecting = std::async(std::launch::async, [&] { return control(*registry_, request); });
    for (int i = 0; i < 10'000 && world_.service.request_count(call) == calls_before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (world_.service.request_count(call) > calls_before)
      meanwhile();
    else
      ADD_FAILURE() << "the service never had the call";
    world_.service.release();
    return connecting.get();
  }

  // A quitar of agente-1 through the control endpoint, on a thread of its
  // own, held as it begins to delete the key (as a locked keyring holds it
  // until its unlock prompt is answered) until finish() lets it go on.
  class HeldQuitar {
   public:
    explicit HeldQuitar(SavesMeetTest& test) : test_(test) {
      test_.world_.store.before_removes([this, go = go_on_.get_future().share()] {
        if (held_.exchange(true)) return;  // the quitar's own delete alone
        reached_.set_value();
        go.wait();
      });
      removing_ = std::async(std::launch::async, [this] {
        return test_.control(*test_.registry_, R"({"action":"quitar","alias":"agente-1"})");
      });
      if (reached_.get_future().wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        ADD_FAILURE() << "the quitar never reached its key delete";
    }
    HeldQuitar(const HeldQuitar&) = delete;
    HeldQuitar& operator=(const HeldQuitar&) = delete;
    ~HeldQuitar() {
      if (removing_.valid()) (void)finish();
    }
    // Lets the key delete go on; the quitar's answer.
    std::expected<json, std::string> finish() {
      go_on_.set_value();
      auto answer = removing_.get();
      test_.world_.store.before_removes(nullptr);
      return answer;
    }

   private:
    SavesMeetTest& test_;
    std::atomic<bool> held_ = false;
    std::promise<void> reached_;
    std::promise<void> go_on_;
    std::future<std::expected<json, std::string>> removing_;
  };

  // Stops the agent's runner (a connection starts it) and waits until it
  // has left, so that saves are taken again (up to a real 10 s).
  void stop_and_await(const std::string& alias) {
    registry_->stop_runner(alias);
    for (int i = 0; i < 10'000 && world_.registered(alias); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_FALSE(world_.registered(alias));
  }

  std::vector<AgentConfig> agents() {
    std::lock_guard lock(world_.state.config_mutex);
    return world_.state.config.agents;
  }

  // Each case starts from agente-1 as stored at first, with its key (and,
  // when `saved`, the settings file written); key stores fail from then on
  // when `key_fails`.
  void start_from_the_stored_agent(bool key_fails, bool saved) {
    {
      std::lock_guard lock(world_.state.config_mutex);
      world_.state.config.agents = {stored()};
    }
    ASSERT_TRUE(store_agent_key(world_.store, "agente-1", key_));
    if (saved) {
      ASSERT_TRUE(save_config(world_.state, SaveOrigin::page));
    }
    world_.store.fail_stores(key_fails ? std::optional<std::string>("llavero cerrado")
                                       : std::nullopt);
  }

  test::RegistryWorld world_;
  test::FakeClock log_clock_;
  Logs logs_{log_clock_};
  test::ScriptedRun run_;
  std::optional<RunnerRegistry> registry_;
  std::string key_;  // agente-1's key as stored at first
};

// The real registry, with another save slipped in just before configurar's
// first write reaches it: as if that save had landed between configurar's
// read of the agent and its write.
class SlippedIn final : public AgentRegistry {
 public:
  SlippedIn(AgentRegistry& real, std::function<void()> slip)
      : real_(real), slip_(std::move(slip)) {}

  std::expected<void, std::string> save_agent(const AgentConfig& agent,
                                              const std::optional<std::string>& key,
                                              const AgentBasis& basis, SaveOrigin origin) override {
    if (auto slip = std::exchange(slip_, nullptr)) slip();
    ++saves;
    return real_.save_agent(agent, key, basis, origin);
  }
  std::expected<void, std::string> start_runner(const std::string& alias) override {
    return real_.start_runner(alias);
  }
  void stop_runner(const std::string& alias) override { real_.stop_runner(alias); }
  std::expected<void, StartFailure> restart_runner(const std::string& alias) override {
    return real_.restart_runner(alias);
  }
  std::expected<void, std::string> remove_agent(const std::string& alias,
                                                SaveOrigin origin) override {
    return real_.remove_agent(alias, origin);
  }
  std::expected<void, std::string> connect_agent(const std::string& alias, const AgentBuild& build,
                                                 bool existing, SaveOrigin origin) override {
    return real_.connect_agent(alias, build, existing, origin);
  }
  void start_wake_watcher() override {}
  void stop_all() override {}
  bool wait_all_ended(std::chrono::milliseconds) override { return true; }
  bool join_all(std::chrono::milliseconds) override { return true; }

  int saves = 0;

 private:
  AgentRegistry& real_;
  std::function<void()> slip_;
};

TEST_F(SavesMeetTest, ASaveThatLandsInsideConfigurarIsKeptAndConfigurarMergesOverIt) {
  struct Case {
    const char* name;
    std::function<void()> slip;
    std::optional<AgentConfig> stored_after;  // none: removed
    std::optional<std::string> error;
  };
  AgentConfig both = stored();
  both.role = "Desde la ventana";
  both.model = "nuevo";
  AgentConfig merged = stored();
  merged.everySecs = 30;
  merged.model = "nuevo";
  const Case cases[] = {
      {"the window's save", [&] { ASSERT_TRUE(window_save("Desde la ventana", stored())); }, both,
       std::nullopt},
      {"another configurar",
       [&] {
         ASSERT_TRUE(
             control(*registry_,
                     R"({"action":"configurar","alias":"agente-1","campos":{"everySecs":30}})"));
       },
       merged, std::nullopt},
      {"a removal", [&] { ASSERT_TRUE(registry_->remove_agent("agente-1", SaveOrigin::page)); },
       std::nullopt, "Ese agente no está en esta PC. Usa conectar_agente para sumarlo."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(world_.state.config_mutex);
      world_.state.config.agents = {stored()};
    }
    SlippedIn registry(*registry_, c.slip);
    auto answer = control(
        registry, R"({"action":"configurar","alias":"agente-1","campos":{"model":"nuevo"}})");
    std::vector<AgentConfig> agents;
    {
      std::lock_guard lock(world_.state.config_mutex);
      agents = world_.state.config.agents;
    }
    if (c.error) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), *c.error);
      EXPECT_TRUE(agents.empty());
      continue;
    }
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(registry.saves, 2);  // its first write found the other save and read again
    EXPECT_EQ(agents, std::vector<AgentConfig>{*c.stored_after});
    EXPECT_EQ(load_config(world_.state.config_path), world_.state.config);
  }
}

// The window's save with a key, held as it begins to store the key (a
// locked keyring holds it there for as long as its unlock prompt waits), its
// settings written already, while a request of the control endpoint lands.
// A save answered as refused has changed neither the settings nor the key;
// one whose key could not be stored leaves the settings as the other left
// them.
TEST_F(SavesMeetTest, AWindowSaveHeldInItsKeyStoreWhileARequestLands) {
  const std::string typed = "tmk_" + std::string(40, 'n');
  const std::string locked =
      "No se pudo guardar la llave en " + std::string(kPlatformName) + ": llavero cerrado";
  const AgentConfig fresh{.alias = "nuevo", .provider = "echo", .role = "Mi papel"};
  AgentConfig both = stored();
  both.role = "Mi papel";
  both.model = "del-puente";
  AgentConfig bridge_only = stored();
  bridge_only.model = "del-puente";
  auto with_role = [](const std::string& role) {
    AgentConfig agent = stored();
    agent.role = role;
    return agent;
  };
  const char* configurar =
      R"({"action":"configurar","alias":"agente-1","campos":{"model":"del-puente"}})";
  struct Case {
    const char* name;
    bool new_agent;  // the form's agent: "nuevo", not stored yet; else agente-1
    const char* meanwhile;
    bool key_fails;
    std::optional<std::string> error;
    std::vector<AgentConfig> agents_after;
    std::optional<std::string> key_after;  // the form's alias's
  };
  const Case cases[] = {
      {"configurar: both changes stay", false, configurar, false, std::nullopt, {both}, typed},
      {"quitar: neither the agent nor a key stays",
       false,
       R"({"action":"quitar","alias":"agente-1"})",
       false,
       std::string(kAgentChangedText),
       {},
       std::nullopt},
      {"quitar of the agent the save creates",
       true,
       R"({"action":"quitar","alias":"nuevo"})",
       false,
       std::string(kAgentChangedText),
       {stored()},
       std::nullopt},
      {"configurar while the key cannot be stored: only configurar's change stays",
       false,
       configurar,
       true,
       locked,
       {bridge_only},
       key_},
      {"configurar of the same role while the key cannot be stored: it stays",
       false,
       R"({"action":"configurar","alias":"agente-1","campos":{"role":"Mi papel"}})",
       true,
       locked,
       {with_role("Mi papel")},
       key_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(start_from_the_stored_agent(c.key_fails, /*saved=*/false));
    const AgentConfig form = c.new_agent ? fresh : [] {
      AgentConfig edited = stored();
      edited.role = "Mi papel";
      return edited;
    }();
    const AgentBasis basis{.base = c.new_agent ? std::nullopt : std::optional(stored()),
                           .from_form = true};
    auto saved = held_at(
        &test::MemoryCredentialStore::before_stores,
        [&] { return registry_->save_agent(form, typed, basis, SaveOrigin::page); },
        [&] { ASSERT_TRUE(control(*registry_, c.meanwhile)); });
    world_.store.fail_stores(std::nullopt);
    EXPECT_EQ(world_.store.stored(form.alias), c.key_after);
    EXPECT_EQ(agents(), c.agents_after);
    EXPECT_EQ(load_config(world_.state.config_path), world_.state.config);
    EXPECT_EQ(saved ? std::nullopt : std::optional(saved.error()), c.error);
  }
}

// A removal drops the agent before it deletes the key: a window save with a
// key that lands after the delete (here: held just after it) finds the agent
// gone, so no key outlives the removal.
TEST_F(SavesMeetTest, ASaveDuringARemovalLeavesNoKeyBehind) {
  std::expected<void, std::string> saved;
  EXPECT_TRUE(held_at(
      &test::MemoryCredentialStore::after_removes,
      [&] { return registry_->remove_agent("agente-1", SaveOrigin::elsewhere); },
      [&] { saved = window_save("Mi papel", stored(), "tmk_" + std::string(40, 'n')); }));
  EXPECT_EQ(world_.store.stored("agente-1"), std::nullopt);
  EXPECT_TRUE(agents().empty());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), kAgentChangedText);
  EXPECT_EQ(load_config(world_.state.config_path), world_.state.config);
}

// conectar's service call takes seconds; a save that lands during it is
// kept, and conectar's fields are merged onto it.
TEST_F(SavesMeetTest, ASaveThatLandsDuringConectarsCallIsKeptAndConectarMergesOverIt) {
  world_.link();
  const AgentConfig fresh_form{.alias = "nuevo", .provider = "echo", .role = "Del formulario"};
  AgentConfig from_window = stored();
  from_window.role = "Desde la ventana";
  from_window.model = "nuevo";
  AgentConfig from_bridge = stored();
  from_bridge.model = "nuevo";
  from_bridge.lead = true;
  from_bridge.everySecs = 30;
  from_bridge.timeoutSecs = 900;
  AgentConfig fresh_merged = fresh_form;
  fresh_merged.model = "nuevo";
  struct Case {
    const char* name;
    const char* request;
    const char* call;  // the service's action
    std::function<void()> meanwhile;
    AgentConfig after;
  };
  const Case cases[] = {
      {"the window's save",
       R"({"action":"conectar","alias":"agente-1","campos":{"provider":"echo","model":"nuevo"},"existente":true})",
       "agent-key-new", [&] { ASSERT_TRUE(window_save("Desde la ventana", stored())); },
       from_window},
      {"configurar of what the window does not show",
       R"({"action":"conectar","alias":"agente-1","campos":{"provider":"echo","model":"nuevo"},"existente":true})",
       "agent-key-new",
       [&] {
         ASSERT_TRUE(control(
             *registry_,
             R"({"action":"configurar","alias":"agente-1","campos":{"lead":true,"everySecs":30,"timeoutSecs":900}})"));
       },
       from_bridge},
      {"the window's save of the new alias",
       R"({"action":"conectar","alias":"nuevo","campos":{"provider":"echo","model":"nuevo"}})",
       "agent-create",
       [&] {
         ASSERT_TRUE(registry_->save_agent(fresh_form, std::nullopt, {.from_form = true},
                                           SaveOrigin::page));
       },
       fresh_merged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(world_.state.config_mutex);
      world_.state.config.agents = {stored()};
    }
    auto connected = conectar_held(c.request, c.call, c.meanwhile);
    ASSERT_TRUE(connected) << connected.error();
    EXPECT_EQ(world_.agent(c.after.alias), c.after);
    EXPECT_EQ(load_config(world_.state.config_path), world_.state.config);
    EXPECT_EQ(world_.store.stored(c.after.alias), world_.service.agent(c.after.alias)->keys.back());
    stop_and_await(c.after.alias);
  }
}

// A quitar that lands during conectar's service call wins, as it does
// against a window save, whether or not the fields name a provider (without
// one, the fields cannot make an agent of their own), and also while its key
// delete still waits on the keyring: conectar answers that the agent went
// and was not connected, and no agent, key or runner is left. A key that
// cannot be stored leaves the agent as it was, with its old key.
TEST_F(SavesMeetTest, AConectarThatCannotFinishKeepsNothingOfItsOwn) {
  world_.link();
  const std::string removed(kRemovedWhileConnectingText);
  const std::string locked =
      "No se pudo guardar la llave en " + std::string(kPlatformName) + ": llavero cerrado";
  const char* with_provider =
      R"({"action":"conectar","alias":"agente-1","campos":{"provider":"echo","model":"nuevo"},"existente":true})";
  const char* without_provider =
      R"({"action":"conectar","alias":"agente-1","campos":{"model":"nuevo"},"existente":true})";
  enum class Quitar { none, during_call, during_call_delete_waiting };
  struct Case {
    const char* name;
    const char* request;
    Quitar quitar;
    bool key_fails;
    std::string error;
    std::vector<AgentConfig> agents_after;
    std::optional<std::string> key_after;
  };
  const Case cases[] = {
      {"quitar, the fields with a provider",
       with_provider,
       Quitar::during_call,
       false,
       removed,
       {},
       std::nullopt},
      {"quitar, the fields without a provider",
       without_provider,
       Quitar::during_call,
       false,
       removed,
       {},
       std::nullopt},
      {"quitar whose key delete waits, the fields with a provider",
       with_provider,
       Quitar::during_call_delete_waiting,
       false,
       removed,
       {},
       std::nullopt},
      {"a key that cannot be stored",
       without_provider,
       Quitar::none,
       true,
       locked,
       {stored()},
       key_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(start_from_the_stored_agent(c.key_fails, /*saved=*/true));
    const int runs_before = run_.calls();
    std::optional<HeldQuitar> held;
    auto answer = conectar_held(c.request, "agent-key-new", [&] {
      if (c.quitar == Quitar::during_call) {
        EXPECT_TRUE(control(*registry_, R"({"action":"quitar","alias":"agente-1"})"));
      } else if (c.quitar == Quitar::during_call_delete_waiting) {
        held.emplace(*this);
      }
    });
    if (held) {
      EXPECT_TRUE(held->finish());
    }
    world_.store.fail_stores(std::nullopt);
    EXPECT_EQ(answer ? std::string("conectado") : answer.error(), c.error);
    EXPECT_EQ(agents(), c.agents_after);
    EXPECT_EQ(world_.store.stored("agente-1"), c.key_after);
    EXPECT_FALSE(world_.registered("agente-1"));
    EXPECT_EQ(run_.calls(), runs_before);
    EXPECT_EQ(load_config(world_.state.config_path), world_.state.config);
    if (world_.registered("agente-1")) stop_and_await("agente-1");
  }
}

// A quitar whose key delete waits on the keyring (a locked keyring holds it
// until its unlock prompt is answered), then a conectar or a window save
// with a key of the same alias: the new key is stored only once the removal
// has deleted the old one, so the agent written keeps its key.
TEST_F(SavesMeetTest, AKeyIsStoredOnlyOnceAnEarlierRemovalHasDeletedItsOwn) {
  world_.link();
  const std::string typed = "tmk_" + std::string(40, 'n');
  struct Case {
    const char* name;
    std::function<std::expected<void, std::string>()> write;
    std::function<std::string()> key_after;
  };
  const Case cases[] = {
      {"the window's save",
       [&]() -> std::expected<void, std::string> {
         return registry_->save_agent({.alias = "agente-1", .provider = "echo", .role = "Nuevo"},
                                      typed, {.nothing_stored = true, .from_form = true},
                                      SaveOrigin::page);
       },
       [&] { return typed; }},
      {"conectar",
       [&]() -> std::expected<void, std::string> {
         auto answer = control(
             *registry_,
             R"({"action":"conectar","alias":"agente-1","campos":{"provider":"echo"},"existente":true})");
         if (!answer) return std::unexpected(answer.error());
         return {};
       },
       [&] { return world_.service.agent("agente-1")->keys.back(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(world_.state.config_mutex);
      world_.state.config.agents = {stored()};
    }
    ASSERT_TRUE(store_agent_key(world_.store, "agente-1", key_));
    HeldQuitar quitar(*this);
    auto writing = std::async(std::launch::async, c.write);
    for (int i = 0; i < 10'000 && agents().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(agents().empty());
    // Room for a writer that would store its key now, before the delete.
    (void)writing.wait_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(quitar.finish());
    auto written = writing.get();
    ASSERT_TRUE(written) << written.error();
    ASSERT_EQ(agents().size(), 1u);
    EXPECT_EQ(world_.store.stored("agente-1"), c.key_after());
    if (world_.registered("agente-1")) stop_and_await("agente-1");
  }
}

// The round a model such as "m-12" names after its two-character prefix, or
// -1 (which fails every check of a round) when it names none, as when a fault
// leaves the model empty. The threads of the tests below ask: a throw there
// would end the whole test program instead of failing one test.
int model_round(const AgentConfig& agent) {
  const std::string& model = agent.model;
  if (model.size() <= 2) return -1;
  const char* end = model.data() + model.size();
  int round = -1;
  auto [stop, error] = std::from_chars(model.data() + 2, end, round);
  return error == std::errc() && stop == end ? round : -1;
}

// Many configurar requests and window saves of one agent at once. Each
// configurar's value, once answered, is never undone: no later save puts
// back an older value of its field (a window save lands only on what it read).
TEST_F(SavesMeetTest, ConfigurarAndWindowSavesAtOnceNeverUndoAConfigurar) {
  constexpr int kRounds = 40;
  auto configure = [&](const std::string& campos) {
    const std::string body =
        R"({"action":"configurar","alias":"agente-1","campos":)" + campos + "}";
    auto answer = control(*registry_, body.c_str());
    EXPECT_TRUE(answer) << answer.error();
  };
  configure(R"({"model":"m-0"})");
  {
    std::vector<std::jthread> threads;
    threads.emplace_back([&] {
      for (int i = 1; i <= kRounds; ++i) {
        configure(R"({"model":"m-)" + std::to_string(i) + R"("})");
        const AgentConfig agent = world_.agent("agente-1");
        EXPECT_GE(model_round(agent), i) << agent.model;
      }
    });
    threads.emplace_back([&] {
      for (int i = 1; i <= kRounds; ++i) {
        configure(R"({"everySecs":)" + std::to_string(10 + i) + "}");
        EXPECT_GE(world_.agent("agente-1").everySecs, 10u + i);
      }
    });
    threads.emplace_back([&] {
      for (int i = 1; i <= kRounds; ++i) {
        auto saved = window_save("papel-" + std::to_string(i), world_.agent("agente-1"));
        if (!saved) {
          EXPECT_EQ(saved.error(), kAgentChangedText);
        }
      }
    });
  }
  const AgentConfig last = world_.agent("agente-1");
  EXPECT_EQ(last.model, "m-" + std::to_string(kRounds));
  EXPECT_EQ(last.everySecs, 10u + kRounds);
  EXPECT_EQ(load_config(world_.state.config_path), world_.state.config);
}

// conectar, configurar and the window's saves (with a key) of one agent at
// once. No write replaces unseen what another answered as saved: each
// configurar's interval and each conectar's model stay until a later one of
// the same kind replaces them.
TEST_F(SavesMeetTest, ConectarConfigurarAndWindowSavesAtOnceKeepEachOthersChanges) {
  constexpr int kRounds = 15;
  world_.link();
  const std::string running = "Detén el agente antes de cambiar su configuración.";
  std::atomic<bool> connecting_done = false;
  {
    std::vector<std::jthread> threads;
    threads.emplace_back([&] {
      for (int i = 1; i <= kRounds; ++i) {
        const std::string body =
            R"({"action":"conectar","alias":"agente-1","existente":true,"campos":{"model":"c-)" +
            std::to_string(i) + R"("}})";
        auto answer = control(*registry_, body.c_str());
        EXPECT_TRUE(answer) << answer.error();
        const AgentConfig agent = world_.agent("agente-1");
        EXPECT_GE(model_round(agent), i) << agent.model;
        stop_and_await("agente-1");
      }
      connecting_done = true;
    });
    threads.emplace_back([&] {
      for (int i = 1; i <= kRounds; ++i) {
        const std::string body =
            R"({"action":"configurar","alias":"agente-1","campos":{"everySecs":)" +
            std::to_string(10 + i) + "}}";
        for (;;) {  // a connection starts the agent; the next round of it stops it
          auto answer = control(*registry_, body.c_str());
          if (answer) break;
          ASSERT_EQ(answer.error(), running);
          std::this_thread::yield();
        }
        EXPECT_GE(world_.agent("agente-1").everySecs, 10u + i);
      }
    });
    threads.emplace_back([&] {
      for (int i = 1; !connecting_done || i <= kRounds; ++i) {
        auto saved = window_save("papel-" + std::to_string(i), world_.agent("agente-1"),
                                 "tmk_" + std::string(40, static_cast<char>('a' + i % 26)));
        if (!saved) {
          EXPECT_TRUE(saved.error() == kAgentChangedText || saved.error() == running)
              << saved.error();
        }
      }
    });
  }
  const AgentConfig last = world_.agent("agente-1");
  EXPECT_EQ(last.model, "c-" + std::to_string(kRounds));
  EXPECT_EQ(last.everySecs, 10u + kRounds);
  EXPECT_EQ(load_config(world_.state.config_path), world_.state.config);
  EXPECT_TRUE(world_.store.stored("agente-1"));
}

}  // namespace
}  // namespace tw
