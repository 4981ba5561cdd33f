#include "control/control_actions.h"

#include <string>
#include <vector>

#include "config/credentials.h"
#include "control/control_test_fixture.h"
#include "runner/runner_events.h"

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
      {"conectar without campos",
       R"({"action":"conectar","alias":"nuevo"})",
       400,
       R"({"error":"Configuración inválida: falta el campo `provider`"})",
       {}},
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

  // The validation of the registry clamps; the action hands the value over as given.
  auto every =
      calls_after(R"({"action":"configurar","alias":"agente-1","campos":{"everySecs":500,"x":1}})");
  ASSERT_TRUE(every.agent);
  EXPECT_EQ(every.agent->everySecs, 500u);

  // A new agent gets every default; "existente" counts only as a JSON boolean.
  auto fresh = calls_after(
      R"({"action":"conectar","alias":"nuevo","campos":{"provider":"echo"},"existente":"true"})");
  EXPECT_EQ(fresh.agent, (AgentConfig{.alias = "nuevo", .provider = "echo"}));
  EXPECT_FALSE(fresh.existing);
  auto again = calls_after(
      R"({"action":"conectar","alias":"agente-3","campos":{"model":"qwen"},"existente":true})");
  EXPECT_TRUE(again.existing);
  EXPECT_EQ(again.agent, (AgentConfig{.alias = "agente-3", .provider = "ollama", .model = "qwen"}));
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

}  // namespace
}  // namespace tw
