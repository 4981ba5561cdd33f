// The stateful part of the fake orchestration service: what a real service
// would keep in its database, reduced to what the program's tests need. Used
// only by FakeService, always under its lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_service.h"

namespace tw::test {

struct FakeService::Model {
  // Model seconds since the Unix epoch; only the test moves them.
  std::int64_t now = 1'767'225'600;  // 2026-01-01T00:00:00Z
  FakeHuman owner{"ana", "Ana", "ana@example.test", "owner"};
  std::vector<FakeHuman> humans;  // people other than the owner
  std::vector<std::pair<std::string, std::int64_t>> human_seen;
  std::vector<FakeAgent> agents;
  std::vector<FakeConversation> conversations;
  std::vector<FakeLink> links;
  std::vector<FakeDevice> devices;
  std::vector<Wake> wakes;
  std::vector<KeyedPost> keyed_posts;  // never trimmed
  std::vector<json> events;
  std::optional<std::string> link_path;
  std::uint64_t counter = 0;
  std::size_t message_limit = 0;  // newest messages kept per conversation; 0: all

  // Who sent a request, from its bearer token.
  struct Caller {
    enum Kind { nobody, device, agent } kind = nobody;
    std::string alias;
  };

  // The answer of one bus action.
  Reply answer(std::string_view action, std::string_view bearer, const json& body);

  // Seeding and inspection helpers shared with FakeService.
  std::string new_agent(std::string_view alias, std::string_view provider, std::string_view model);
  std::string new_device(std::string_view label);
  std::optional<std::string> create_conversation(const FakeConversationSeed& seed);
  // Appends a message; refusals are the caller's business.
  std::uint64_t append_message(FakeConversation& conversation, std::string_view from,
                               std::string_view text, std::string_view kind, std::string key);
  FakeConversation* find_conversation(std::string_view id);
  FakeAgent* find_agent(std::string_view alias);
  FakeLink* find_link(std::string_view poll_token);
  bool is_person(std::string_view alias) const;
  void set_seen(std::string_view alias, std::int64_t at);
  std::string iso(std::int64_t at) const;
  // The owner's "conv-round": the next round of a conversation, open again.
  Reply conv_round(const json& body);
  // Records an account event stamped `at` (model seconds), kept in time order
  // as the service lists them.
  void record_event(std::string_view conversation, std::string_view actor, std::string_view type,
                    std::string_view detail, std::int64_t at);
  // Closes the conversation's round with `by`'s decision: the decision
  // message, the decision fields and the "discussion.decided" event.
  std::uint64_t decide(FakeConversation& conversation, std::string_view by, std::string_view text);

 private:
  Caller identify(std::string_view bearer) const;
  std::string next_secret(std::string_view prefix, std::size_t length);
  void event(std::string_view conversation, std::string_view actor, std::string_view type,
             std::string_view detail);
  json summary(const FakeConversation& c, std::string_view caller) const;
  json conversation_record(const FakeConversation& c, std::string_view caller) const;
  json message_record(const FakeMessage& m) const;
  std::string role_of(const FakeConversation& c, std::string_view alias) const;

  Reply device_start(const json& body);
  Reply device_poll(const json& body);
  Reply device_revoke(std::string_view bearer);
  Reply agent_create(const json& body);
  Reply agent_key_new(const json& body);
  Reply join(const Caller& caller, const json& body);
  Reply ping(const Caller& caller, const json& body);
  Reply activity(const Caller& caller, const json& body);
  Reply conv_list(const Caller& caller);
  Reply conv_read(const Caller& caller, const json& body);
  Reply conv_post(const Caller& caller, const json& body);
  Reply conv_decide(const Caller& caller, const json& body);
  Reply conv_wake(const Caller& caller, const json& body);
  Reply map(const Caller& caller);
  Reply my_agents();
  Reply conv_create(const json& body);
  Reply conv_add(const json& body);
  Reply my_devices();
};

}  // namespace tw::test
