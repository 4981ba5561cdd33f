// The fake orchestration service that the runner, wake watcher and board tests
// build on, driven through the real bus client.
#include "support/fake_service.h"

#include <thread>

#include <gtest/gtest.h>

#include "api/api_client.h"
#include "api/bus_actions.h"
#include "api/bus_records.h"
#include "util/http.h"

namespace tw {
namespace {

using test::FakeConversationSeed;
using test::FakeService;
using test::Reply;

class FakeServiceTest : public ::testing::Test {
 protected:
  // Dereferences the result of create directly, relying on the service's base URL being accepted.
  ApiClient client(std::string token, std::string alias) {
    return *ApiClient::create(service.base_url(), std::move(token), std::move(alias));
  }
  // Records a failure naming the action and the error's display text, then returns null so the
  // test goes on.
  json ok(const ApiClient& c, std::string_view action, const json& payload = json::object()) {
    auto answer = c.call(action, payload);
    EXPECT_TRUE(answer.has_value()) << action << ": " << answer.error().display();
    return answer.value_or(json());
  }
  // Any success counts as 200; otherwise the error's status is returned.
  int status(const ApiClient& c, std::string_view action, const json& payload = json::object()) {
    auto answer = c.call(action, payload);
    return answer ? 200 : answer.error().status;
  }

  FakeService service;
};

TEST_F(FakeServiceTest, DeviceLinkFromStartToRevoke) {
  // The start answer echoes this path back as its path member.
  service.set_link_path("/vincular?c=1");
  // An empty token and alias act as the anonymous caller used before linking.
  auto anonymous = client("", "");
  json started = ok(anonymous, "device-start", bus::device_start("PC sala"));
  std::string poll = json_str(started, "pollToken");
  EXPECT_EQ(poll, service.last_poll_token());
  EXPECT_EQ(json_str(started, "path"), "/vincular?c=1");

  EXPECT_EQ(ok(anonymous, "device-poll", bus::device_poll(poll)), json({{"status", "pending"}}));
  std::string token = service.approve_link(poll);
  json approved = ok(anonymous, "device-poll", bus::device_poll(poll));
  EXPECT_EQ(json_str(approved, "status"), "approved");
  EXPECT_EQ(json_str(approved, "token"), token);
  EXPECT_TRUE(token.starts_with("tmd_"));
  EXPECT_EQ(json_str(approved["user"], "alias"), "ana");
  // An approval is handed out once.
  EXPECT_EQ(status(anonymous, "device-poll", bus::device_poll(poll)), 410);

  auto account = client(token, "ana");
  EXPECT_EQ(json_str(ok(account, "map"), "me"), "ana");
  // The anonymous caller is refused account actions with 401.
  EXPECT_EQ(status(anonymous, "map"), 401);
  ok(account, "device-revoke");
  // After its own revoke the device token is refused.
  EXPECT_EQ(status(account, "map"), 401);
}

TEST_F(FakeServiceTest, DeniedAndExpiredLinks) {
  auto anonymous = client("", "");
  std::string denied = json_str(ok(anonymous, "device-start"), "pollToken");
  std::string expired = json_str(ok(anonymous, "device-start"), "pollToken");
  // A denied link answers 200 with status denied, while an expired one answers 410.
  service.deny_link(denied);
  service.expire_link(expired);
  EXPECT_EQ(ok(anonymous, "device-poll", bus::device_poll(denied)), json({{"status", "denied"}}));
  EXPECT_EQ(status(anonymous, "device-poll", bus::device_poll(expired)), 410);
}

TEST_F(FakeServiceTest, AgentKeysAndCredentials) {
  auto account = client(service.add_device(), "ana");
  std::string key = json_str(
      ok(account, "agent-create", bus::agent_create("dev-1", "claude", "haiku", "PC")), "key");
  EXPECT_TRUE(key.starts_with("tmk_"));
  // An agent key is "tmk_" plus 40 more characters, 44 in all.
  EXPECT_EQ(key.size(), 44u);
  // A second create for the same alias is a conflict whatever the provider.
  EXPECT_EQ(status(account, "agent-create", bus::agent_create("dev-1", "codex", "", "PC")), 409);

  auto agent = client(key, "dev-1");
  ok(agent, "join", bus::join("claude", "sonnet"));
  // Joining updates the model stored for the agent, here from haiku to sonnet.
  EXPECT_EQ(service.agent("dev-1")->model, "sonnet");
  // Agent actions need an agent key; account actions a device token.
  EXPECT_EQ(status(account, "join", bus::join("claude", "")), 401);
  EXPECT_EQ(status(agent, "map"), 401);

  std::string renewed =
      json_str(ok(account, "agent-key-new", bus::agent_key_new("dev-1", "PC")), "key");
  EXPECT_NE(renewed, key);
  // A new key replaces the old one, which is refused from then on.
  EXPECT_EQ(status(agent, "ping"), 401);
  ok(client(renewed, "dev-1"), "ping", bus::ping_listening({"c1"}));
  // A ping's listening list is kept as the agent's listened conversations.
  EXPECT_EQ(service.agent("dev-1")->listening, std::vector<std::string>{"c1"});
  // Asking for a key of an unknown alias gives 404.
  EXPECT_EQ(status(account, "agent-key-new", bus::agent_key_new("nadie", "PC")), 404);
}

TEST_F(FakeServiceTest, ConversationsListReadAndIdempotentPosts) {
  auto agent = client(service.add_agent("dev-1", "claude"), "dev-1");
  service.add_conversation({.id = "c1", .title = "Diseño", .members = {"dev-1"}});
  service.add_message("c1", "ana", "@dev-1 revisa esto");
  // Moves the service clock 30 s, so the list's idle time and the message's age both read 30.
  service.advance(std::chrono::seconds(30));

  auto list = read_conversation_list(ok(agent, "conv-list"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].title, "Diseño");
  EXPECT_EQ(list[0].role, "member");
  EXPECT_EQ(list[0].last_seq, "1");
  EXPECT_EQ(list[0].idle_secs, 30);

  auto read = read_conversation_read(ok(agent, "conv-read", bus::conv_read("c1", "0")));
  ASSERT_EQ(read.messages.size(), 1u);
  EXPECT_EQ(read.messages[0].age_secs, 30);
  EXPECT_EQ(read.conversation.created_by, "ana");
  // The creator appears as a human participant beside the agent member.
  ASSERT_EQ(read.conversation.participants.size(), 2u);
  EXPECT_EQ(read.conversation.participants[0].kind, "human");
  EXPECT_EQ(read.conversation.participants[1].provider, "claude");

  json post = bus::conv_post("c1", "Hecho.", "dev-1-r1-s1");
  // Posting twice with the same key returns the same seq and keeps one message, so a retried post
  // is not duplicated.
  EXPECT_EQ(json_str(ok(agent, "conv-post", post), "seq"), "2");
  EXPECT_EQ(json_str(ok(agent, "conv-post", post), "seq"), "2");
  EXPECT_EQ(service.conversation("c1")->messages.size(), 2u);
  // The second argument is the last seq already seen; after seq 2 there is nothing new.
  EXPECT_TRUE(
      read_conversation_read(ok(agent, "conv-read", bus::conv_read("c1", "2"))).messages.empty());

  // An unknown conversation gives 404.
  EXPECT_EQ(status(agent, "conv-read", bus::conv_read("otra")), 404);
}

TEST_F(FakeServiceTest, ATrimmedConversationKeepsItsNewestMessagesAndCountsOn) {
  auto agent = client(service.add_agent("dev-1"), "dev-1");
  service.add_conversation({.id = "c1", .title = "Larga", .members = {"dev-1"}});
  // Keeps only the newest three messages of each conversation.
  service.keep_last_messages(3);
  for (int i = 1; i <= 5; ++i) service.add_message("c1", "ana", "mensaje " + std::to_string(i));
  // Five seeded messages took seqs 1 to 5, so the post gets 6.
  EXPECT_EQ(json_str(ok(agent, "conv-post", bus::conv_post("c1", "Hecho.", "dev-1-r1-s5")), "seq"),
            "6");

  auto read = read_conversation_read(ok(agent, "conv-read", bus::conv_read("c1")));
  std::vector<std::string> seqs;
  for (const auto& message : read.messages) seqs.push_back(message.seq);
  // Trimming drops old messages but the seq counter keeps counting.
  EXPECT_EQ(seqs, (std::vector<std::string>{"4", "5", "6"}));
  EXPECT_EQ(read_conversation_list(ok(agent, "conv-list"))[0].last_seq, "6");

  // A keyed post the conversation let go is still on the service's record.
  for (int i = 7; i <= 9; ++i) service.add_message("c1", "ana", "mensaje " + std::to_string(i));
  // Messages 7 to 9 push the keyed post out of the conversation, yet the service still records it.
  ASSERT_EQ(service.keyed_posts().size(), 1u);
  const test::KeyedPost post = service.keyed_posts()[0];
  EXPECT_EQ(post.conversation, "c1");
  EXPECT_EQ(post.from, "dev-1");
  EXPECT_EQ(post.key, "dev-1-r1-s5");
  EXPECT_EQ(post.seq, 6u);
  EXPECT_TRUE(service.conversation("c1")->messages.front().seq > 6u);
  EXPECT_TRUE(service.keyed_posts(1).empty());
}

TEST_F(FakeServiceTest, TurnsDecisionsAndWakes) {
  auto leader = client(service.add_agent("lider", "claude"), "lider");
  auto helper = client(service.add_agent("dev-2", "codex"), "dev-2");
  auto account = client(service.add_device(), "ana");
  // A debate led by lider with a one-turn limit.
  service.add_conversation({.id = "d1",
                            .title = "Debate",
                            .kind = "debate",
                            .members = {"lider", "dev-2"},
                            .leader = "lider",
                            .max_turns = 1});
  service.add_message("d1", "ana", "Empezamos");
  // The leader reads the debate as moderator.
  EXPECT_EQ(read_conversation_read(ok(leader, "conv-read", bus::conv_read("d1"))).conversation.role,
            "moderator");

  ok(helper, "conv-post", bus::conv_post("d1", "Uno", "k1"));
  // After the helper's post the leader's post is refused with 409.
  EXPECT_EQ(status(leader, "conv-post", bus::conv_post("d1", "Dos", "k2")), 409);
  // A member other than the leader may not decide: 403.
  EXPECT_EQ(status(helper, "conv-decide", bus::conv_decide("d1", "No me toca")), 403);

  ok(leader, "conv-wake", bus::conv_wake("d1", "dev-2"));
  // Ninety seconds after the wake, the map shows its age, who asked for it and one intervention
  // for dev-2.
  service.advance(std::chrono::seconds(90));
  auto map = read_map_snapshot(ok(account, "map"));
  auto woken = std::find_if(map.agents.begin(), map.agents.end(),
                            [](const MapAgent& a) { return a.alias == "dev-2"; });
  ASSERT_NE(woken, map.agents.end());
  ASSERT_TRUE(woken->wake_at.has_value());
  EXPECT_EQ(woken->wake_secs, 90);
  EXPECT_EQ(woken->wake_by, "lider");
  EXPECT_EQ(map.interventions["dev-2"], 1);

  // The decision is seq 3: the opening message was 1 and the helper's post 2.
  EXPECT_EQ(json_str(ok(leader, "conv-decide", bus::conv_decide("d1", "Se hace.")), "seq"), "3");
  auto closed = service.conversation("d1");
  EXPECT_EQ(closed->state, "closed");
  EXPECT_EQ(closed->decided_by, "lider");

  // A person's message gives the agents their margin back; a new round reopens.
  service.add_message("d1", "ana", "Otra ronda");
  ok(account, "conv-round", {{"id", "d1"}});
  // A new round moves the debate to round 2, after which the leader may post again.
  EXPECT_EQ(service.conversation("d1")->round, 2);
  ok(leader, "conv-post", bus::conv_post("d1", "Dos", "k2"));
}

TEST_F(FakeServiceTest, TheMapListsSeededEventsInTimeOrderWithActivityAndDecisions) {
  service.add_agent("dev-1", "claude", "sonnet");
  auto account = client(service.add_device(), "ana");
  service.add_conversation({.id = "c1", .title = "Diseño", .members = {"dev-1"}});
  // The agent was last seen 119 s before the service clock.
  service.set_seen("dev-1", 119);
  service.set_activity("dev-1", "thinking", "c1", 5, "leyendo el hilo");
  // Seeds an event 30 s in the past, with no conversation.
  service.add_event("", "dev-1", "agent.offline", "", 30);
  service.add_event("c1", "dev-1", "tipo.nuevo", "raro");
  service.record_decision("c1", "ana", "Se hace.");

  auto map = read_map_snapshot(ok(account, "map"));
  std::vector<std::string> types;
  for (const auto& e : map.events) types.push_back(e.type);
  // The 30 s old event goes before the conversation's creation, stamped now.
  EXPECT_EQ(types, (std::vector<std::string>{"agent.offline", "conversation.created", "tipo.nuevo",
                                             "message.created", "discussion.decided"}));
  EXPECT_EQ(map.events[0].at, "2025-12-31T23:59:30Z");
  EXPECT_EQ(map.events[0].conversation, "");
  // The unknown event type comes through with its detail untouched.
  EXPECT_EQ(map.events[2].detail, "raro");
  auto agent = std::find_if(map.agents.begin(), map.agents.end(),
                            [](const MapAgent& a) { return a.alias == "dev-1"; });
  ASSERT_NE(agent, map.agents.end());
  EXPECT_EQ(agent->seen, "2025-12-31T23:58:01Z");
  EXPECT_EQ(agent->activity_note, "leyendo el hilo");
  EXPECT_EQ(agent->activity_conversation, "c1");

  // record_decision closes the conversation, names who decided, and adds a decision message at its
  // end.
  auto closed = service.conversation("c1");
  EXPECT_EQ(closed->state, "closed");
  EXPECT_EQ(closed->decision, "Se hace.");
  EXPECT_EQ(closed->decided_by, "ana");
  EXPECT_EQ(closed->messages.back().kind, "decision");
}

TEST_F(FakeServiceTest, ScriptsComeBeforeTheModel) {
  auto account = client(service.add_device(), "ana");
  // Scripts for one action are used one per call, in the order given.
  service.script("map", Reply::error(500, "uno"));
  service.script("map", Reply::error(502, "dos"));
  // A script_always reply repeats until scripts are cleared.
  service.script_always("my-devices", Reply::json_body(200, {{"fijo", true}}));
  // kAnyAction answers actions without a script of their own, such as my-agents here.
  service.script(test::kAnyAction, Reply::error(503, "cualquiera"));

  EXPECT_EQ(account.call("map", nullptr).error().message, "uno");
  EXPECT_EQ(account.call("map", nullptr).error().message, "dos");
  EXPECT_EQ(account.call("my-agents", nullptr).error().status, 503);
  EXPECT_EQ(ok(account, "my-devices"), json({{"fijo", true}}));
  EXPECT_EQ(ok(account, "my-devices"), json({{"fijo", true}}));
  service.clear_scripts();
  // With scripts cleared the service's model answers, listing devices.
  EXPECT_TRUE(ok(account, "my-devices").contains("devices"));
  // Scripted answers are still counted as requests.
  EXPECT_EQ(service.request_count("map"), 2u);
}

TEST_F(FakeServiceTest, HeldAnswersAreReleasedByTheTest) {
  auto account = client(service.add_device(), "ana");
  // The model's own answer, held until release().
  service.script("map", Reply::model_after(std::chrono::milliseconds::max()));
  std::thread caller([&] { EXPECT_EQ(json_str(ok(account, "map"), "me"), "ana"); });
  // The request arrives and waits; nothing has been answered yet.
  while (service.request_count("map") == 0) std::this_thread::yield();
  // A zero wait shows the request arrived but is not yet answered.
  EXPECT_FALSE(service.await_requests("map", 1, std::chrono::milliseconds(0)));
  service.release();
  EXPECT_TRUE(service.await_requests("map", 1));
  caller.join();
}

// A test scripts a hold, makes the program send the request and releases it;
// on a busy machine the request can reach the service after the release. It
// is let go all the same: only a hold scripted after a release waits for the
// next one.
TEST_F(FakeServiceTest, AHoldReleasedBeforeItsRequestCameDoesNotHoldIt) {
  auto account = client(service.add_device(), "ana");
  service.script("map", Reply::model_after(std::chrono::milliseconds::max()));
  // This release comes before the request it is meant for.
  service.release();
  std::thread first([&] { EXPECT_EQ(json_str(ok(account, "map"), "me"), "ana"); });
  EXPECT_TRUE(service.await_requests("map", 1, std::chrono::seconds(30)))
      << "the request was held after its hold was released";
  service.release();  // so that a request wrongly held ends the check
  first.join();

  // A hold scripted after the release waits for the next one.
  service.script("map", Reply::model_after(std::chrono::milliseconds::max()));
  std::thread caller([&] { EXPECT_EQ(json_str(ok(account, "map"), "me"), "ana"); });
  while (service.request_count("map") < 2) std::this_thread::yield();
  // The second request must still be held after 200 ms.
  EXPECT_FALSE(service.await_requests("map", 2, std::chrono::milliseconds(200)))
      << "a hold scripted after the release did not hold";
  service.release();
  caller.join();
}

TEST_F(FakeServiceTest, RequestsOutsideTheBusAreRecordedAndRefused) {
  HttpRequest request;
  // A GET outside the bus action endpoint, with a query.
  request.url = service.base_url() + "/vincular?c=1";
  auto answer = http_request(request);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 404);
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  // The recorded path leaves out the query.
  EXPECT_EQ(requests[0].path, "/vincular");
}

}  // namespace
}  // namespace tw
