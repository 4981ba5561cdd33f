#include "config/settings_json.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(ReadAgentConfig, FillsDefaultsForAbsentKeys) {
  auto agent = read_agent_config(json::parse(R"({"alias":"ana","provider":"echo"})"));
  ASSERT_TRUE(agent.has_value()) << agent.error();
  AgentConfig expected;
  expected.alias = "ana";
  expected.provider = "echo";
  EXPECT_EQ(*agent, expected);
  EXPECT_EQ(agent->mode, "chat");
  EXPECT_TRUE(agent->autostart);
  EXPECT_EQ(agent->everySecs, 4u);
  EXPECT_EQ(agent->timeoutSecs, 600u);
}

TEST(ReadAgentConfig, ReadsEveryKeyAndIgnoresUnknownOnes) {
  auto agent = read_agent_config(json::parse(R"({
    "alias": " Ana ", "provider": "Claude", "model": "m", "conversation": "c",
    "folders": ["/a", " b "], "mode": "other", "role": "r", "lead": true,
    "autostart": false, "web": true, "everySecs": 0, "timeoutSecs": 18446744073709551615,
    "extra": {"anything": [1, 2]}
  })"));
  ASSERT_TRUE(agent.has_value()) << agent.error();
  // Kept exactly as given: reading neither normalises nor validates.
  EXPECT_EQ(agent->alias, " Ana ");
  EXPECT_EQ(agent->provider, "Claude");
  EXPECT_EQ(agent->model, "m");
  EXPECT_EQ(agent->conversation, "c");
  EXPECT_EQ(agent->folders, (std::vector<std::string>{"/a", " b "}));
  EXPECT_EQ(agent->mode, "other");
  EXPECT_EQ(agent->role, "r");
  EXPECT_TRUE(agent->lead);
  EXPECT_FALSE(agent->autostart);
  EXPECT_TRUE(agent->web);
  EXPECT_EQ(agent->everySecs, 0u);
  EXPECT_EQ(agent->timeoutSecs, UINT64_MAX);
}

TEST(ReadAgentConfig, NamesTheMissingKeyOrTheWrongType) {
  struct Case {
    const char* input;
    const char* error;
  };
  const Case cases[] = {
      {R"({"provider":"echo"})", "falta el campo `alias`"},
      {R"({"alias":"ana"})", "falta el campo `provider`"},
      {R"({"alias":3,"provider":"echo"})",
       "se esperaba texto en `alias` y llegó el número entero `3`"},
      {R"({"alias":"ana","provider":"echo","model":null})",
       "se esperaba texto en `model` y llegó el valor null"},
      {R"({"alias":"ana","provider":"echo","folders":"/a"})",
       "se esperaba una lista en `folders` y llegó el texto \"/a\""},
      {R"({"alias":"ana","provider":"echo","folders":["/a",1]})",
       "se esperaba texto en `folders` y llegó el número entero `1`"},
      {R"({"alias":"ana","provider":"echo","lead":"true"})",
       "se esperaba true o false en `lead` y llegó el texto \"true\""},
      {R"({"alias":"ana","provider":"echo","everySecs":-1})",
       "se esperaba un número entero no negativo en `everySecs` y llegó el número entero `-1`"},
      {R"({"alias":"ana","provider":"echo","timeoutSecs":1.5})",
       "se esperaba un número entero no negativo en `timeoutSecs` y llegó el número decimal `1.5`"},
      {R"({"alias":"ana","provider":"echo","timeoutSecs":18446744073709551616})",
       "se esperaba un número entero no negativo en `timeoutSecs` y llegó el número decimal "
       "`1.8446744073709552e+19`"},
      {R"(["ana"])", "se esperaba un objeto de agente y llegó una lista"},
  };
  for (const auto& c : cases) {
    auto agent = read_agent_config(json::parse(c.input));
    ASSERT_FALSE(agent.has_value()) << c.input;
    EXPECT_EQ(agent.error(), c.error) << c.input;
  }
}

TEST(AppConfigJson, WritesEveryKeyInDeclarationOrder) {
  AppConfig config;
  config.agents.push_back(AgentConfig{.alias = "ana", .provider = "echo"});
  config.account = Account{.alias = "u", .deviceId = "d", .server = "s"};
  EXPECT_EQ(
      json_dump(app_config_json(config)),
      R"({"server":"https://orquestador.tamberlowick.app","codexBin":"","agents":[)"
      R"({"alias":"ana","provider":"echo","model":"","conversation":"","folders":[],)"
      R"("mode":"chat","role":"","lead":false,"autostart":true,"web":false,)"
      R"("everySecs":4,"timeoutSecs":600}],)"
      R"("account":{"alias":"u","name":"","email":"","role":"","deviceId":"d","server":"s"}})");
}

}  // namespace
}  // namespace tw
