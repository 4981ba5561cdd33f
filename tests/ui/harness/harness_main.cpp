// The page-test harness: serves the embedded front-end files on 127.0.0.1
// through the window host's own lookup and page policy, and opens a control
// port through which the Playwright tests run commands on the real
// dispatcher (its agents run for real), take the runners' events and push
// statuses no runner would give soon, and seed and steer the fakes.
//
// It prints one line, {"app": port, "control": port}, once both listen, and
// runs until the control port is asked to quit or its standard input closes.
// It then ends its runners as the program does and exits 0 only when every
// thread ended, no fake command line is left running and (under
// AddressSanitizer) nothing leaked.
//
// Control routes (JSON bodies and answers):
//   POST /invoke {command, args}          -> {ok, value} or {ok: false, error}
//   GET  /events?after=N&wait=MS          -> [{seq, event, payload}] (payload as sent)
//   POST /emit {event, alias, line, level | state, note}   through the event hub
//   POST /control {the request body}       runs a control action of the local
//        endpoint on the same registry: {ok, value} or {ok: false, error}
//   POST /settings {the settings document}  replaces the live settings
//   POST /secret {user, secret}           stores a credential
//   GET  /state                            -> {settings, secrets: {user: secret}}
//   POST /link-account {alias, name, email}  a linked account on the fake service
//   GET  /opened                           -> the URL opener's calls
//   GET  /defaults                         -> {server: the core's default server}
//   POST /break-settings-file              every later settings save fails
//   POST /service/script {action, status, body, always, hold, drop}
//   POST /service/release | /service/approve | /service/deny | /service/expire
//        {pollToken}: the link to act on, the last one started when missing
//   POST /service/advance {secs}           moves the service's and the runners' clocks
//   GET  /service/now
//   POST /service/agent {alias, provider, model} -> {key}
//   POST /service/conversation {id, title, members}
//   POST /service/link-path {path}         GET /service/requests?action=A
//   POST /ollama/tags {models: [names]}
//   POST /agents/behavior {behavior}       what the fake command lines do next
//   POST /agents/uninstall | /agents/install {name}  takes a fake command
//        line off PATH or puts it back
//   POST /quit
#include <httplib.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "app/embedded_files.h"
#include "board_routes.h"
#include "config/settings_json.h"
#include "control/control_actions.h"
#include "harness_world.h"
#include "support/loopback.h"

namespace tw::test {
namespace {

using Handler = std::function<json(const json& body, const httplib::Request& request)>;

void answer_json(httplib::Response& response, const json& value, int status = 200) {
  response.status = status;
  response.set_content(json_dump(value), "application/json");
}

// Wraps a route: the body read as JSON (empty: {}), the answer written as
// JSON, and any failure answered 400 with its text, so a mistake in a test
// shows up as a test failure rather than a dead harness.
httplib::Server::Handler route(Handler handler) {
  return [handler](const httplib::Request& request, httplib::Response& response) {
    try {
      json body = request.body.empty() ? json::object() : json::parse(request.body);
      answer_json(response, handler(body, request));
    } catch (const std::exception& failure) {
      answer_json(response, json{{"error", failure.what()}}, 400);
    }
  };
}

std::optional<RunnerState> state_named(const std::string& name) {
  static const std::map<std::string, RunnerState> states = {
      {"idle", RunnerState::idle},     {"thinking", RunnerState::thinking},
      {"replying", RunnerState::replying}, {"passed", RunnerState::passed},
      {"error", RunnerState::error},   {"offline", RunnerState::offline}};
  auto found = states.find(name);
  if (found == states.end()) return std::nullopt;
  return found->second;
}

std::optional<LogLevel> level_named(const std::string& name) {
  static const std::map<std::string, LogLevel> levels = {{"info", LogLevel::info},
                                                         {"ok", LogLevel::ok},
                                                         {"error", LogLevel::error},
                                                         {"think", LogLevel::think},
                                                         {"msg", LogLevel::msg}};
  auto found = levels.find(name);
  if (found == levels.end()) return std::nullopt;
  return found->second;
}

json invoke(HarnessWorld& world, const json& body) {
  auto answered = std::make_shared<std::promise<CommandOutcome>>();
  auto future = answered->get_future();
  world.dispatcher.dispatch(body.at("command").get<std::string>(), body.value("args", json::object()),
                            [answered](CommandOutcome outcome) { answered->set_value(std::move(outcome)); });
  CommandOutcome outcome = future.get();
  if (!outcome.ok) return json{{"ok", false}, {"error", outcome.text}};
  return json{{"ok", true}, {"value", json::parse(outcome.text)}};
}

json emit(HarnessWorld& world, const json& body) {
  const std::string event = body.at("event").get<std::string>();
  if (event == "runner-log") {
    auto level = level_named(body.value("level", "info"));
    if (!level) throw std::runtime_error("unknown level");
    world.hub.runner_log({body.at("alias").get<std::string>(), body.at("line").get<std::string>(), *level});
  } else if (event == "runner-status") {
    auto state = state_named(body.at("state").get<std::string>());
    if (!state) throw std::runtime_error("unknown state");
    world.hub.runner_status({body.at("alias").get<std::string>(), *state, body.value("note", "")});
  } else {
    throw std::runtime_error("unknown event " + event);
  }
  return json::object();
}

// The action as the control endpoint runs it once a request passed its
// checks: the body as the reader gives it, the same state and registry.
json control_action(HarnessWorld& world, const json& body) {
  ControlContext context{world.state, world.logs, world.registry, world.shutdown.signal()};
  auto answer = run_action(context, RequestBody{body});
  if (!answer) return json{{"ok", false}, {"error", answer.error()}};
  return json{{"ok", true}, {"value", *answer}};
}

json replace_settings(HarnessWorld& world, const json& body) {
  auto config = read_app_config(body);
  if (!config) throw std::runtime_error(config.error());
  std::lock_guard lock(world.state.config_mutex);
  world.state.config = std::move(*config);
  return json::object();
}

json state_of(HarnessWorld& world) {
  AppConfig config;
  {
    std::lock_guard lock(world.state.config_mutex);
    config = world.state.config;
  }
  json secrets = json::object();
  std::vector<std::string> users = {"#cuenta"};
  for (const auto& agent : config.agents) users.push_back(agent.alias);
  for (const auto& user : users) {
    if (auto secret = world.credentials.stored(user)) secrets[user] = *secret;
  }
  return json{{"settings", json::parse(json_dump(app_config_json(config)))}, {"secrets", secrets}};
}

json link_account(HarnessWorld& world, const json& body) {
  FakeHuman owner{body.at("alias").get<std::string>(), body.value("name", ""), body.value("email", ""), "owner"};
  world.service.set_owner(owner);
  const std::string token = world.service.add_device(body.value("label", "PC de prueba"));
  std::string device_id;
  for (const auto& device : world.service.devices()) {
    if (device.token == token) device_id = device.device_id;
  }
  auto stored = world.credentials.store("#cuenta", token);
  if (!stored) throw std::runtime_error(stored.error());
  std::lock_guard lock(world.state.config_mutex);
  world.state.config.account =
      Account{owner.alias, owner.name, owner.email, owner.role, device_id, world.state.config.server};
  return json::object();
}

json script(HarnessWorld& world, const json& body) {
  Reply reply;
  reply.status = body.value("status", 200);
  if (body.contains("body")) {
    reply.body = body.at("body").is_string() && body.value("raw", false) ? body.at("body").get<std::string>()
                                                                          : json_dump(body.at("body"));
  }
  reply.drop = body.value("drop", false);
  if (body.value("hold", false)) {
    reply.delay = std::chrono::milliseconds::max();
    reply.use_model = !body.contains("body") && !reply.drop;
  }
  const std::string action = body.at("action").get<std::string>();
  if (body.value("always", false)) {
    world.service.script_always(action, reply);
  } else {
    world.service.script(action, reply);
  }
  return json::object();
}

// The device link a test acts on: the one named, or the last one started.
std::string link_of(HarnessWorld& world, const json& body) {
  return body.value("pollToken", world.service.last_poll_token());
}

json requests_of(HarnessWorld& world, const httplib::Request& request) {
  const std::string action = request.has_param("action") ? request.get_param_value("action") : "";
  json list = json::array();
  for (const auto& recorded : action.empty() ? world.service.requests() : world.service.requests_for(action)) {
    list.push_back(json{{"action", recorded.action()}, {"body", recorded.json_body()},
                        {"authorization", recorded.header("Authorization").value_or("")}});
  }
  return list;
}

void add_control_routes(httplib::Server& control, HarnessWorld& world, std::promise<void>& quit) {
  control.Post("/invoke", route([&](const json& body, const auto&) { return invoke(world, body); }));
  control.Get("/events", [&](const httplib::Request& request, httplib::Response& response) {
    const auto after = request.has_param("after") ? std::stoull(request.get_param_value("after")) : 0;
    const auto wait = request.has_param("wait") ? std::stoll(request.get_param_value("wait")) : 0;
    json list = json::array();
    for (const auto& entry : world.page.after(after, std::chrono::milliseconds(wait))) {
      list.push_back(json{{"seq", entry.seq}, {"event", entry.event}, {"payload", entry.payload}});
    }
    answer_json(response, list);
  });
  control.Post("/emit", route([&](const json& body, const auto&) { return emit(world, body); }));
  control.Post("/control", route([&](const json& body, const auto&) { return control_action(world, body); }));
  control.Post("/settings", route([&](const json& body, const auto&) { return replace_settings(world, body); }));
  control.Post("/secret", route([&](const json& body, const auto&) {
                 auto stored = world.credentials.store(body.at("user").get<std::string>(),
                                                       body.at("secret").get<std::string>());
                 if (!stored) throw std::runtime_error(stored.error());
                 return json::object();
               }));
  control.Get("/state", route([&](const json&, const auto&) { return state_of(world); }));
  control.Post("/link-account", route([&](const json& body, const auto&) { return link_account(world, body); }));
  control.Get("/opened", route([&](const json&, const auto&) { return json(world.opener.calls()); }));
  control.Get("/defaults", route([&](const json&, const auto&) {
                return json{{"server", std::string(default_server)}};
              }));
  control.Post("/break-settings-file", route([&](const json&, const auto&) {
                 // A folder where the settings file goes: every later save fails.
                 std::filesystem::create_directories(world.state.config_path / "blocked");
                 return json::object();
               }));
  control.Post("/service/script", route([&](const json& body, const auto&) { return script(world, body); }));
  control.Post("/service/release", route([&](const json&, const auto&) {
                 world.service.release();
                 return json::object();
               }));
  control.Post("/service/approve", route([&](const json& body, const auto&) {
                 return json{{"token", world.service.approve_link(link_of(world, body))}};
               }));
  control.Post("/service/deny", route([&](const json& body, const auto&) {
                 world.service.deny_link(link_of(world, body));
                 return json::object();
               }));
  control.Post("/service/expire", route([&](const json& body, const auto&) {
                 world.service.expire_link(link_of(world, body));
                 return json::object();
               }));
  control.Post("/service/advance", route([&](const json& body, const auto&) {
                 world.advance(std::chrono::seconds(body.at("secs").get<std::int64_t>()));
                 return json{{"now", world.service.now()}};
               }));
  control.Get("/service/now", route([&](const json&, const auto&) { return json{{"now", world.service.now()}}; }));
  control.Post("/service/agent", route([&](const json& body, const auto&) {
                 return json{{"key", world.service.add_agent(body.at("alias").get<std::string>(),
                                                             body.value("provider", "echo"), body.value("model", ""))}};
               }));
  control.Post("/service/conversation", route([&](const json& body, const auto&) {
                 FakeConversationSeed seed;
                 seed.id = body.at("id").get<std::string>();
                 seed.title = body.value("title", "");
                 for (const auto& member : body.value("members", json::array())) {
                   seed.members.push_back(member.get<std::string>());
                 }
                 world.service.add_conversation(seed);
                 return json::object();
               }));
  control.Post("/service/link-path", route([&](const json& body, const auto&) {
                 world.service.set_link_path(body.at("path").is_string()
                                                 ? std::optional<std::string>(body.at("path").get<std::string>())
                                                 : std::nullopt);
                 return json::object();
               }));
  control.Get("/service/requests", route([&](const json&, const httplib::Request& request) {
                return requests_of(world, request);
              }));
  control.Post("/ollama/tags", route([&](const json& body, const auto&) {
                 json models = json::array();
                 for (const auto& name : body.at("models")) models.push_back(json{{"name", name}});
                 world.ollama.set_tags({200, json_dump(json{{"models", models}})});
                 return json::object();
               }));
  control.Post("/agents/behavior", route([&](const json& body, const auto&) {
                 world.agents.set_behavior(body.at("behavior"));
                 return json::object();
               }));
  control.Post("/agents/uninstall", route([&](const json& body, const auto&) {
                 world.agents.uninstall(body.at("name").get<std::string>());
                 return json::object();
               }));
  control.Post("/agents/install", route([&](const json& body, const auto&) {
                 world.agents.install(body.at("name").get<std::string>());
                 return json::object();
               }));
  control.Post("/quit", route([&](const json&, const auto&) {
                 quit.set_value();
                 return json::object();
               }));
}

// Only GETs are served: anything else a page sends is a fault the tests
// catch, and gets no file.
void add_app_routes(httplib::Server& app) {
  app.Get(".*", [](const httplib::Request& request, httplib::Response& response) {
    auto served = serve_embedded(embedded_ui(), request.target);
    if (!served) {
      response.status = 500;
      response.set_content(served.error(), "text/plain");
      return;
    }
    if (served->policy) response.set_header("Content-Security-Policy", *served->policy);
    response.set_header("Cache-Control", "no-store");
    response.set_content(served->body, served->content_type);
  });
}

// Under AddressSanitizer, whether memory was lost so far. The exit skips the
// sanitizer's own check at exit (see run), so it is made here, with the
// world still alive: what it holds is reachable, not lost.
bool leaks_found() {
#if defined(__SANITIZE_ADDRESS__)
  return __lsan_do_recoverable_leak_check() != 0;
#else
  return false;
#endif
}

int run() {
  HarnessWorld world;
  httplib::Server app;
  httplib::Server control;
  std::promise<void> quit;
  add_app_routes(app);
  add_control_routes(control, world, quit);
  add_board_routes(control, world);
  const int app_port = app.bind_to_any_port("127.0.0.1");
  const int control_port = control.bind_to_any_port("127.0.0.1");
  if (app_port < 0 || control_port < 0) {
    std::cerr << "harness: cannot bind the loopback ports\n";
    return 1;
  }
  std::thread app_loop = start_server_loop(app);
  std::thread control_loop = start_server_loop(control);
  std::cout << json_dump(json{{"app", app_port}, {"control", control_port}}) << std::endl;

  // The test runner closing our standard input also ends the harness, so a
  // crashed test never leaves one behind.
  std::thread stdin_watch([&quit] {
    char byte;
    while (read(0, &byte, 1) > 0) {
    }
    try {
      quit.set_value();
    } catch (const std::future_error&) {
    }
  });
  stdin_watch.detach();

  quit.get_future().wait();
  bool clean = world.shut_down();
  if (!clean) std::cerr << "harness: a thread or a fake command line outlived the exit\n";
  // The check stops every thread and costs a good part of a second on a busy
  // machine: it is made where runners ran, the code these tests add.
  if (world.runners_reported() && leaks_found()) clean = false;
  std::fflush(nullptr);
  // The servers' loops and any connection kept alive by the test side are
  // abandoned rather than joined: joining waits out the keep-alive time.
  _exit(clean ? 0 : 1);
}

}  // namespace
}  // namespace tw::test

int main() {
  try {
    return tw::test::run();
  } catch (const std::exception& failure) {
    std::cerr << "harness: " << failure.what() << "\n";
    return 1;
  }
}
