#include "config/agent_write.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <set>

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

// What a write answered: its refusal, or "escrito".
std::string outcome(const std::expected<AgentWrite, std::string>& written) {
  return written ? "escrito" : written.error();
}

// A write standing on "nothing stored under the alias" holds only while that
// is still so.
TEST_F(UpsertAgentTest, AWriteOnNothingStoredHoldsOnlyWhileNothingIs) {
  AppState state(scratch_ / "tamberlowick.json", AppConfig{.agents = {stored_ana()}}, credentials_);
  const AgentConfig nuevo{.alias = "nuevo", .provider = "echo"};
  const AgentBasis on_nothing = AgentBasis::on_read(std::nullopt);
  EXPECT_EQ(outcome(write_agent(state, form_ana(), on_nothing)), kAgentChangedText);
  auto first = write_agent(state, nuevo, on_nothing);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->before, std::nullopt);
  EXPECT_EQ(outcome(write_agent(state, nuevo, on_nothing)), kAgentChangedText);
  EXPECT_EQ(state.config.agents, (std::vector<AgentConfig>{stored_ana(), nuevo}));
  // On what was read, an agent this time: the whole agent must agree.
  EXPECT_EQ(outcome(write_agent(state, form_ana(), AgentBasis::on_read(stored_ana()))), "escrito");
  EXPECT_EQ(outcome(write_agent(state, form_ana(), AgentBasis::on_read(stored_ana()))),
            kAgentChangedText);
  EXPECT_FALSE(std::filesystem::exists(state.config_path));
}

// Another save of the agent stored under `alias`: `change` of it, giving
// the settings named (the rest carried over).
void save_since(AppState& state, const std::string& alias, std::set<std::string> gives,
                const std::function<void(AgentConfig&)>& change) {
  AgentConfig now;
  {
    std::lock_guard lock(state.config_mutex);
    for (const AgentConfig& agent : state.config.agents)
      if (agent.alias == alias) now = agent;
  }
  AgentConfig changed = now;
  change(changed);
  auto written = write_agent(state, changed, {.base = now, .gives = std::move(gives)});
  ASSERT_TRUE(written) << written.error();
}

// A write undone after other saves of the agent: what the write changed goes
// back, what a later save gave stays, even a value equal to the undone one.
TEST_F(UpsertAgentTest, AnUndoneWriteKeepsWhatLaterSavesGave) {
  const auto role_and_model = [](AgentConfig& a) {
    a.role = "Mi papel";
    a.model = "otro";
  };
  const auto nothing = [](AppState&) {};
  struct Case {
    const char* name;
    AgentConfig saved;
    std::function<void(AppState&)> meanwhile;
    std::vector<AgentConfig> after;
    bool changed;
    AgentConfig stored_first = stored_ana();  // the agent the write replaces
  };
  const Case cases[] = {
      {"nothing since: the agent as it was",
       with(stored_ana(), role_and_model),
       nothing,
       {stored_ana()},
       true},
      // The role and the model that save carried over from the write go back.
      {"another setting given since stays",
       with(stored_ana(), role_and_model),
       [](AppState& state) {
         save_since(state, "ana", {"everySecs"}, [](AgentConfig& a) { a.everySecs = 30; });
       },
       {with(stored_ana(), [](AgentConfig& a) { a.everySecs = 30; })},
       true},
      {"a setting both changed keeps the later value",
       with(stored_ana(), role_and_model),
       [](AppState& state) {
         save_since(state, "ana", {"role"}, [](AgentConfig& a) { a.role = "Del puente"; });
       },
       {with(stored_ana(), [](AgentConfig& a) { a.role = "Del puente"; })},
       true},
      // That save was answered as done: the undo must not take back its value.
      {"a later save of the same value keeps it",
       with(stored_ana(), role_and_model),
       [](AppState& state) {
         save_since(state, "ana", {"role"}, [](AgentConfig& a) { a.role = "Mi papel"; });
       },
       {with(stored_ana(), [](AgentConfig& a) { a.role = "Mi papel"; })},
       true},
      {"the mode goes back with its folders",
       with(stored_ana(),
            [](AgentConfig& a) {
              a.mode = "read";
              a.folders = {"/a"};
            }),
       nothing,
       {stored_ana()},
       true},
      // The mode alone going back would leave "read" with no folder.
      {"folders emptied since keep the mode they stand on",
       with(stored_ana(),
            [](AgentConfig& a) {
              a.role = "Mi papel";
              a.folders = {"/a"};
            }),
       [](AppState& state) {
         save_since(state, "ana", {"folders"}, [](AgentConfig& a) { a.folders.clear(); });
       },
       {stored_ana()},
       true,
       with(stored_ana(),
            [](AgentConfig& a) {
              a.mode = "read";
              a.folders = {"/a"};
            })},
      // The provider alone going back would pair it with another's model.
      {"a model given since keeps the provider it is one of",
       with(stored_ana(),
            [](AgentConfig& a) {
              a.provider = "ollama";
              a.model = "llama3";
              a.role = "Mi papel";
            }),
       [](AppState& state) {
         save_since(state, "ana", {"model"}, [](AgentConfig& a) { a.model = "qwen"; });
       },
       {with(stored_ana(),
             [](AgentConfig& a) {
               a.provider = "ollama";
               a.model = "qwen";
             })},
       true},
      {"the provider goes back with its model",
       with(stored_ana(),
            [](AgentConfig& a) {
              a.provider = "ollama";
              a.model = "llama3";
            }),
       nothing,
       {stored_ana()},
       true},
      // Undone first, the later save no longer stands: the earlier one's
      // undo, next, takes the role back to what it was before both.
      {"a later save undone before gives nothing",
       with(stored_ana(), role_and_model),
       [](AppState& state) {
         AgentConfig now;
         {
           std::lock_guard lock(state.config_mutex);
           now = state.config.agents[0];
         }
         auto later = write_agent(state, with(now, [](AgentConfig& a) { a.role = "Otro"; }),
                                  {.base = now, .gives = std::set<std::string>{"role"}});
         ASSERT_TRUE(later);
         EXPECT_TRUE(undo_agent_write(state, *later));
       },
       {stored_ana()},
       true},
      {"an agent removed since stays removed",
       with(stored_ana(), role_and_model),
       [](AppState& state) { state.config.agents.clear(); },
       {},
       false},
      {"a write that changed nothing undoes nothing", stored_ana(), nothing, {stored_ana()}, false},
      {"a new agent goes again",
       AgentConfig{.alias = "nuevo", .provider = "echo"},
       nothing,
       {stored_ana()},
       true},
      {"a new agent written onto since stays",
       AgentConfig{.alias = "nuevo", .provider = "echo"},
       [](AppState& state) {
         save_since(state, "nuevo", {"everySecs"}, [](AgentConfig& a) { a.everySecs = 30; });
       },
       {stored_ana(), AgentConfig{.alias = "nuevo", .provider = "echo", .everySecs = 30}},
       false},
      {"a new agent saved since with the same values stays",
       AgentConfig{.alias = "nuevo", .provider = "echo"},
       [](AppState& state) { save_since(state, "nuevo", {"provider"}, [](AgentConfig&) {}); },
       {stored_ana(), AgentConfig{.alias = "nuevo", .provider = "echo"}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppState state(scratch_ / "tamberlowick.json", AppConfig{.agents = {c.stored_first}},
                   credentials_);
    auto written = write_agent(state, c.saved, {});
    ASSERT_TRUE(written) << written.error();
    c.meanwhile(state);
    EXPECT_EQ(undo_agent_write(state, *written), c.changed);
    EXPECT_EQ(state.config.agents, c.after);
  }
}

}  // namespace
}  // namespace tw
