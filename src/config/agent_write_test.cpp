#include "config/agent_write.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/agent_print.h"
#include "support/memory_credential_store.h"
#include "support/scratch_folder.h"

namespace tw {
namespace {

class UpsertAgentTest : public ::testing::Test {
 protected:
  test::ScratchFolder scratch_;
  test::MemoryCredentialStore credentials_;
};

TEST_F(UpsertAgentTest, ReplacesInPlaceOrAppendsThenSaves) {
  AppConfig config;
  config.agents = {AgentConfig{.alias = "a", .provider = "echo"},
                   AgentConfig{.alias = "b", .provider = "echo"},
                   AgentConfig{.alias = "c", .provider = "echo"}};
  AppState state(scratch_ / "tamberlowick.json", config, credentials_);

  for (const AgentConfig& agent : {AgentConfig{.alias = "b", .provider = "claude"},
                                   AgentConfig{.alias = "d", .provider = "codex"},
                                   AgentConfig{.alias = "B", .provider = "ollama"}})
    ASSERT_TRUE(upsert_agent(state, agent, {}, SaveOrigin::page).has_value());

  std::vector<std::string> order;
  for (const auto& agent : state.config.agents) order.push_back(agent.alias + ":" + agent.provider);
  EXPECT_EQ(order,
            (std::vector<std::string>{"a:echo", "b:claude", "c:echo", "d:codex", "B:ollama"}));
  EXPECT_EQ(load_config(state.config_path), state.config);
}

TEST_F(UpsertAgentTest, ASaveFailureIsReturnedAndTheChangeStays) {
  test::write_test_file(scratch_ / "blocker", "a file where the folder should be");
  AppState state(scratch_ / "blocker" / "tamberlowick.json", AppConfig{}, credentials_);
  auto result =
      upsert_agent(state, AgentConfig{.alias = "a", .provider = "echo"}, {}, SaveOrigin::page);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Not a directory");
  EXPECT_EQ(state.config.agents.size(), 1u);
}

// The agent stored under "ana", with settings the window's form does not
// show set by another way in (the control endpoint, the settings file).
AgentConfig stored_ana() {
  return {.alias = "ana",
          .provider = "echo",
          .model = "m",
          .role = "Revisor",
          .lead = true,
          .everySecs = 10,
          .timeoutSecs = 900};
}

// What the form sends: its own fields, and false, 4 and 600 for the rest.
AgentConfig form_ana() {
  return {.alias = "ana", .provider = "echo", .model = "m", .role = "Mi papel"};
}

AgentConfig with(AgentConfig agent, auto change) {
  change(agent);
  return agent;
}

// Each save against what is stored: whether it may write, and what it keeps.
TEST_F(UpsertAgentTest, WritesOnlyOnTheBasisItStandsOnAndKeepsWhatTheFormDoesNotShow) {
  const AgentConfig kept_by_form = with(form_ana(), [](AgentConfig& a) {
    a.lead = true;
    a.everySecs = 10;
    a.timeoutSecs = 900;
  });
  struct Case {
    const char* name;
    AgentConfig saved;
    AgentBasis basis;
    // The agent stored after the save; none: refused, nothing changed.
    std::optional<AgentConfig> stored_after;
  };
  const Case cases[] = {
      {"a plain save replaces the whole agent", form_ana(), {}, form_ana()},
      {"the form without a base keeps the three", form_ana(), {.from_form = true}, kept_by_form},
      {"the form on the stored agent",
       form_ana(),
       {.base = stored_ana(), .from_form = true},
       kept_by_form},
      {"the form on an agent whose unshown settings changed since: it cannot replace them",
       form_ana(),
       {.base = with(stored_ana(),
                     [](AgentConfig& a) {
                       a.everySecs = 4;
                       a.lead = false;
                     }),
        .from_form = true},
       kept_by_form},
      {"the form on an agent whose role changed since",
       form_ana(),
       {.base = with(stored_ana(), [](AgentConfig& a) { a.role = "Antes"; }), .from_form = true},
       std::nullopt},
      {"the form on an agent whose start at opening changed since",
       form_ana(),
       {.base = with(stored_ana(), [](AgentConfig& a) { a.autostart = false; }), .from_form = true},
       std::nullopt},
      {"a whole save on the stored agent writes everything",
       form_ana(),
       {.base = stored_ana()},
       form_ana()},
      {"a whole save on an agent whose interval changed since",
       form_ana(),
       {.base = with(stored_ana(), [](AgentConfig& a) { a.everySecs = 4; })},
       std::nullopt},
      {"a save on an agent that was removed since",
       with(form_ana(), [](AgentConfig& a) { a.alias = "nuevo"; }),
       {.base = with(stored_ana(), [](AgentConfig& a) { a.alias = "nuevo"; }), .from_form = true},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = scratch_ / c.name / "tamberlowick.json";
    AppState state(path, AppConfig{.agents = {stored_ana()}}, credentials_);
    auto written = upsert_agent(state, c.saved, c.basis, SaveOrigin::page);
    if (!c.stored_after) {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error(), kAgentChangedText);
      EXPECT_EQ(state.config.agents, std::vector<AgentConfig>{stored_ana()});
      EXPECT_FALSE(std::filesystem::exists(path));
      continue;
    }
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(state.config.agents, std::vector<AgentConfig>{*c.stored_after});
    EXPECT_EQ(load_config(path), state.config);
  }

  // A new agent from the form takes what the form sends.
  AppState state(scratch_ / "tamberlowick.json", AppConfig{}, credentials_);
  ASSERT_TRUE(upsert_agent(state, form_ana(), {.from_form = true}, SaveOrigin::page));
  EXPECT_EQ(state.config.agents, std::vector<AgentConfig>{form_ana()});
}

TEST_F(UpsertAgentTest, TheCheckAloneAgreesWithTheWrite) {
  AppState state(scratch_ / "tamberlowick.json", AppConfig{.agents = {stored_ana()}}, credentials_);
  EXPECT_TRUE(check_agent_basis(state, "ana", {}));
  EXPECT_TRUE(check_agent_basis(state, "ana", {.base = stored_ana(), .from_form = true}));
  EXPECT_TRUE(check_agent_basis(
      state, "ana",
      {.base = with(stored_ana(), [](AgentConfig& a) { a.timeoutSecs = 1; }), .from_form = true}));
  EXPECT_EQ(check_agent_basis(state, "ana",
                              {.base = with(stored_ana(), [](AgentConfig& a) { a.model = "x"; }),
                               .from_form = true})
                .error(),
            kAgentChangedText);
  EXPECT_EQ(check_agent_basis(state, "otro", {.base = stored_ana()}).error(), kAgentChangedText);
  EXPECT_FALSE(std::filesystem::exists(state.config_path));
}

}  // namespace
}  // namespace tw
