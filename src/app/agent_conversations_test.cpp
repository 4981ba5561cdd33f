/*
 * Drives agent_conversations through the command fixture's call() against a fake service and an
 * in-memory credential store. The tests check the requests it sends, the text of each answer or
 * failure, and what is never touched: the runner registry, any request after a refusal, and the
 * credential store for names that break the alias rule.
 */
#include "app/agent_conversations.h"

#include "app/command_test_fixture.h"
#include "config/credentials.h"

namespace tw {
namespace {

using test::CommandTest;
using test::Reply;

class AgentConversationsTest : public CommandTest {
 protected:
  // An agent known to the service with its key stored here.
  void keep_key(const std::string& alias) {
    // The key the fake service issues for the agent is the one stored, so that service accepts its
    // requests as that agent.
    ASSERT_TRUE(store_agent_key(store_, alias, service_.add_agent(alias)).has_value());
  }
};

TEST_F(AgentConversationsTest, ListsTheAgentsConversationsWithItsOwnKey) {
  keep_key("dev-1");
  service_.add_conversation({.id = "c-1", .title = "Uno", .members = {"dev-1"}});
  // c-2 does not list dev-1, so the single entry expected below shows only the agent's own
  // conversations come back.
  service_.add_conversation({.id = "c-2", .title = "Dos", .members = {"otro"}});
  {
    std::lock_guard lock(state_.config_mutex);
    state_.config.agents.push_back({.alias = "dev-1", .provider = "ollama", .model = "qwen3"});
  }

  auto outcome = call("agent_conversations", {{"alias", "dev-1"}});
  ASSERT_TRUE(outcome.ok) << outcome.text;
  auto answer = json::parse(outcome.text);
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0]["id"], "c-1");
  EXPECT_EQ(answer[0]["title"], "Uno");
  // Re-dumping the parsed answer gives the same text only if the keys were already in byte order.
  EXPECT_EQ(outcome.text, json_dump(answer));  // keys in byte order

  auto sent = service_.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].json_body(), (json{{"action", "join"},
                                       {"alias", "dev-1"},
                                       {"kind", "agent"},
                                       {"provider", "ollama"},
                                       {"model", "qwen3"}}));
  // The bearer is the agent's stored key, not any device token.
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + *store_.stored("dev-1"));
  EXPECT_EQ(sent[1].action(), "conv-list");
  // Listing must not start, stop or ask the runner registry anything.
  EXPECT_TRUE(registry_.calls().empty());
}

TEST_F(AgentConversationsTest, AnAgentMissingFromTheSettingsJoinsWithEmptyProviderAndModel) {
  keep_key("dev-2");
  ASSERT_TRUE(call("agent_conversations", {{"alias", "dev-2"}}).ok);
  auto join = service_.requests_for("join");
  ASSERT_EQ(join.size(), 1u);
  EXPECT_EQ(join[0].json_body()["provider"], "");
  EXPECT_EQ(join[0].json_body()["model"], "");
}

TEST_F(AgentConversationsTest, AnswersNullOrTheListAsTheServiceGivesIt) {
  keep_key("dev-1");
  // Each scripted reply covers one case: no "conversations" key gives null, an empty list gives
  // [], and an empty body gives null.
  service_.script("conv-list", Reply::json_body(200, json{{"otra", 1}}));
  EXPECT_EQ(call("agent_conversations", {{"alias", "dev-1"}}).text, "null");
  service_.script("conv-list", Reply::json_body(200, json{{"conversations", json::array()}}));
  EXPECT_EQ(call("agent_conversations", {{"alias", "dev-1"}}).text, "[]");
  service_.script("conv-list", Reply::raw(200, ""));
  EXPECT_EQ(call("agent_conversations", {{"alias", "dev-1"}}).text, "null");
}

TEST_F(AgentConversationsTest, FailuresAreTheErrorsDisplayText) {
  keep_key("dev-1");
  service_.script("join", Reply::error(401, "Credencial no válida."));
  EXPECT_EQ(call("agent_conversations", {{"alias", "dev-1"}}).text,
            "Credencial no válida. (HTTP 401)");
  // The refused join ends the call before conv-list.
  EXPECT_EQ(service_.request_count("conv-list"), 0u);

  service_.script("conv-list", Reply::raw(500, "roto"));
  EXPECT_EQ(call("agent_conversations", {{"alias", "dev-1"}}).text,
            "Respuesta inesperada del servidor. (HTTP 500)");
  service_.script("conv-list", Reply::raw(200, "no es json"));
  EXPECT_EQ(call("agent_conversations", {{"alias", "dev-1"}}).text,
            "Respuesta inesperada del servidor. (HTTP 200)");

  // A dropped connection has no status, so its text carries no "(HTTP …)".
  service_.script("join", Reply::dropped());
  EXPECT_EQ(call("agent_conversations", {{"alias", "dev-1"}}).text,
            "No se pudo contactar el servidor.");
}

TEST_F(AgentConversationsTest, NoStoredKeyOrABadServerSendsNothing) {
  EXPECT_EQ(call("agent_conversations", {{"alias", "dev-1"}}).text,
            "Este agente no tiene llave guardada.");
  keep_key("dev-1");
  {
    std::lock_guard lock(state_.config_mutex);
    // A plain http server that is not localhost is refused by ApiClient::create, before any
    // request goes out.
    state_.config.server = "http://example.com";
  }
  EXPECT_EQ(call("agent_conversations", {{"alias", "dev-1"}}).text,
            "El servidor debe usar https:// (http:// solo en localhost).");
  EXPECT_EQ(service_.request_count(), 0u);
}

// No agent key can be stored under a name that breaks the alias rule, and the
// device token is stored under "#cuenta": such a name never reaches the store.
TEST_F(AgentConversationsTest, ANameOutsideTheAliasRuleNeverReadsACredential) {
  link_here();
  keep_key("dev-1");
  // Counting reads shows that is_valid_alias blocks each name before the store is read.
  const int reads_before = store_.read_count();
  // Covers a reserved name, surrounding spaces, capitals, an empty name, a leading dash and a
  // slash; each one breaks the alias rule.
  for (std::string alias : {"#cuenta", " dev-1", "dev-1 ", "Dev-1", "", "-dev", "a/b"}) {
    EXPECT_EQ(call("agent_conversations", {{"alias", alias}}).text,
              "Este agente no tiene llave guardada.")
        << alias;
  }
  EXPECT_EQ(store_.read_count(), reads_before);
  EXPECT_EQ(service_.request_count(), 0u);
}

}  // namespace
}  // namespace tw
