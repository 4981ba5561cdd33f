#include "board_routes.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "util/json.h"

namespace tw::test {
namespace {

using Handler = std::function<json(const json& body, const httplib::Request& request)>;

// Same contract as the harness's other routes: JSON in, JSON out, a failure
// answered 400 with its text.
httplib::Server::Handler board_route(Handler handler) {
  // Each route keeps its own copy of handler.
  return [handler](const httplib::Request& request, httplib::Response& response) {
    try {
      // An empty body counts as {}, so a route can be posted with no body. A body that does not
      // parse as JSON throws and is answered 400.
      json body = request.body.empty() ? json::object() : json::parse(request.body);
      response.set_content(json_dump(handler(body, request)), "application/json");
    } catch (const std::exception& failure) {
      // A missing required field read with at(), or a service call that throws, ends here.
      response.status = 400;
      response.set_content(json_dump(json{{"error", failure.what()}}), "application/json");
    }
  };
}

json add_conversation(HarnessWorld& world, const json& body) {
  FakeConversationSeed seed;
  // id is the only required field; title falls back to the id.
  seed.id = body.at("id").get<std::string>();
  seed.title = body.value("title", seed.id);
  seed.kind = body.value("kind", "group");
  seed.created_by = body.value("createdBy", "");
  for (const auto& member : body.value("members", json::array())) seed.members.push_back(member.get<std::string>());
  seed.leader = body.value("leader", "");
  // maxTurns defaults to 0 and round to 1.
  seed.max_turns = body.value("maxTurns", std::int64_t{0});
  seed.round = body.value("round", std::int64_t{1});
  world.service.add_conversation(seed);
  return json::object();
}

json conversation_of(HarnessWorld& world, const httplib::Request& request) {
  // The id comes from the query string; a GET carries no body, so body is {}.
  auto c = world.service.conversation(request.get_param_value("id"));
  // Answered 400 with this text when the service has no such conversation.
  if (!c) throw std::runtime_error("no such conversation");
  json messages = json::array();
  for (const auto& m : c->messages) {
    messages.push_back(json{{"seq", m.seq}, {"from", m.from}, {"kind", m.kind}, {"text", m.text}, {"key", m.key}});
  }
  return json{{"state", c->state},   {"decision", c->decision}, {"round", c->round},
              {"members", c->members}, {"kind", c->kind},       {"maxTurns", c->max_turns},
              {"leader", c->leader},   {"title", c->title},     {"messages", messages}};
}

}  // namespace

void add_board_routes(httplib::Server& control, HarnessWorld& world) {
  control.Post("/board/conversation",
               board_route([&](const json& body, const auto&) { return add_conversation(world, body); }));
  control.Get("/board/conversation",
              board_route([&](const json&, const httplib::Request& request) { return conversation_of(world, request); }));
  control.Post("/board/message", board_route([&](const json& body, const auto&) {
                 auto seq = world.service.add_message(body.at("conversation").get<std::string>(),
                                                      body.at("from").get<std::string>(),
                                                      body.at("text").get<std::string>(), body.value("kind", "message"));
                 // The service's seq is returned so a test can refer to the message.
                 return json{{"seq", seq}};
               }));
  control.Post("/board/messages", board_route([&](const json& body, const auto&) {
                 const auto conversation = body.at("conversation").get<std::string>();
                 const auto from = body.at("from").get<std::string>();
                 const auto count = body.at("count").get<int>();
                 // lines gives the line count of each message and is cycled. Example: count 4 with
                 // [1, 3] gives messages of 1, 3, 1 and 3 lines; message 2 is "mensaje 2\nlínea
                 // 2\nlínea 3".
                 const auto lines = body.value("lines", std::vector<int>{1});
                 // Rejected because the modulo below would divide by zero.
                 if (lines.empty()) throw std::runtime_error("lines is empty");
                 // A count of zero or less adds no messages.
                 for (int i = 1; i <= count; ++i) {
                   std::string text = "mensaje " + std::to_string(i);
                   const int shape = lines[static_cast<std::size_t>(i - 1) % lines.size()];
                   // A shape of 1 or less adds no further lines.
                   for (int k = 2; k <= shape; ++k) text += "\nlínea " + std::to_string(k);
                   world.service.add_message(conversation, from, text, body.value("kind", "message"));
                 }
                 return json::object();
               }));
  control.Post("/board/state", board_route([&](const json& body, const auto&) {
                 world.service.set_conversation_state(body.at("conversation").get<std::string>(),
                                                      body.at("state").get<std::string>());
                 return json::object();
               }));
  control.Post("/board/human", board_route([&](const json& body, const auto&) {
                 world.service.add_human(FakeHuman{body.at("alias").get<std::string>(), body.value("name", ""),
                                                   body.value("email", ""), body.value("role", "member")});
                 return json::object();
               }));
  control.Post("/board/activity", board_route([&](const json& body, const auto&) {
                 world.service.set_activity(body.at("alias").get<std::string>(), body.at("state").get<std::string>(),
                                            body.value("conversation", ""), body.value("secsAgo", std::int64_t{0}),
                                            body.value("note", ""));
                 return json::object();
               }));
  control.Post("/board/seen", board_route([&](const json& body, const auto&) {
                 // Unlike activity and event, secsAgo is required here.
                 world.service.set_seen(body.at("alias").get<std::string>(), body.at("secsAgo").get<std::int64_t>());
                 return json::object();
               }));
  control.Post("/board/event", board_route([&](const json& body, const auto&) {
                 world.service.add_event(body.value("conversation", ""), body.at("actor").get<std::string>(),
                                         body.at("type").get<std::string>(), body.value("detail", ""),
                                         body.value("secsAgo", std::int64_t{0}));
                 return json::object();
               }));
  control.Post("/board/decision", board_route([&](const json& body, const auto&) {
                 world.service.record_decision(body.at("conversation").get<std::string>(),
                                               body.at("by").get<std::string>(), body.at("text").get<std::string>());
                 return json::object();
               }));
  control.Post("/board/round", board_route([&](const json& body, const auto&) {
                 // Only the conversation is read; anything else in the body is ignored.
                 world.service.open_round(body.at("conversation").get<std::string>());
                 return json::object();
               }));
}

}  // namespace tw::test
