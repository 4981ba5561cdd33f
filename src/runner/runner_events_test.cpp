#include "runner/runner_events.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runner/runner_context.h"
#include "support/recording_events.h"
#include "support/runner_world.h"
#include "util/utf8.h"

namespace tw {
namespace {

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(RunnerEvents, PayloadsKeepDeclarationOrder) {
  EXPECT_EQ(runner_log_payload({"dev-1", "✔ entregó #6 en «T».", LogLevel::ok}),
            R"({"alias":"dev-1","line":"✔ entregó #6 en «T».","level":"ok"})");
  EXPECT_EQ(runner_log_payload({"dev-1", "▶ hola", LogLevel::info}, "2026-12-13T07:03:09Z"),
            R"({"alias":"dev-1","line":"▶ hola","level":"info","at":"2026-12-13T07:03:09Z"})");
  EXPECT_EQ(runner_status_payload({"dev-1", RunnerState::passed, ""}),
            R"({"alias":"dev-1","state":"passed","note":""})");
  // A stray byte from an agent's output is replaced, never thrown.
  EXPECT_EQ(runner_log_payload({"dev-1", "a\xff", LogLevel::msg}),
            "{\"alias\":\"dev-1\",\"line\":\"a\xEF\xBF\xBD\",\"level\":\"msg\"}");
}

TEST(RunnerEvents, StateAndLevelTexts) {
  const std::vector<std::pair<RunnerState, std::string>> states = {
      {RunnerState::idle, "idle"},     {RunnerState::thinking, "thinking"},
      {RunnerState::replying, "replying"}, {RunnerState::passed, "passed"},
      {RunnerState::error, "error"},   {RunnerState::offline, "offline"}};
  for (const auto& [state, text] : states) EXPECT_EQ(runner_state_text(state), text);
  const std::vector<std::pair<LogLevel, std::string>> levels = {{LogLevel::info, "info"},
                                                                {LogLevel::ok, "ok"},
                                                                {LogLevel::error, "error"},
                                                                {LogLevel::think, "think"},
                                                                {LogLevel::msg, "msg"}};
  for (const auto& [level, text] : levels) EXPECT_EQ(log_level_text(level), text);
}

TEST(RunnerEvents, StartFailureIsAnErrorLineThenAnErrorStatus) {
  test::RecordingEvents events;
  report_start_failure(events, "dev-1", "Este agente no tiene llave guardada.");
  EXPECT_EQ(events.describe(),
            (std::vector<std::string>{"log error dev-1 ✖ Este agente no tiene llave guardada.",
                                      "status dev-1 error: Este agente no tiene llave guardada."}));
}

// Several agents report at once; each one's events keep their order.
TEST(RunnerEvents, RecordingSinkTakesEventsFromSeveralThreads) {
  test::RecordingEvents events;
  constexpr int kThreads = 4;
  constexpr int kEach = 300;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&events, t] {
        std::string alias = "dev-" + std::to_string(t);
        for (int i = 0; i < kEach; ++i) {
          emit_runner_log(events, {alias, std::to_string(i), LogLevel::info});
          emit_runner_status(events, {alias, RunnerState::idle, std::to_string(i)});
        }
      });
    }
  }
  auto all = events.events();
  ASSERT_EQ(all.size(), std::size_t{2 * kThreads * kEach});
  std::vector<int> next_line(kThreads, 0);
  std::vector<int> next_status(kThreads, 0);
  for (const auto& event : all) {
    if (auto* log = std::get_if<RunnerLogEvent>(&event)) {
      int t = log->alias.back() - '0';
      EXPECT_EQ(log->line, std::to_string(next_line[t]++));
    } else {
      auto& status = std::get<RunnerStatusEvent>(event);
      int t = status.alias.back() - '0';
      EXPECT_EQ(status.note, std::to_string(next_status[t]++));
    }
  }
}

class ReportActivityTest : public ::testing::Test {
 protected:
  test::RunnerWorld world;
  Runner runner = world.echo_runner("dev-1");
};

TEST_F(ReportActivityTest, ServiceGetsAtMost200CharactersAndTheWindowTheWholeNote) {
  struct Case {
    std::optional<std::string> conversation;
    std::string note;
    std::string body;  // what the service receives
  };
  const std::vector<Case> cases = {
      {"t1", repeat("a", 250),
       R"({"action":"activity","alias":"dev-1","conversation":"t1","note":")" + repeat("a", 200) +
           R"(","state":"thinking"})"},
      {"t1", repeat("ñ", 200),
       R"({"action":"activity","alias":"dev-1","conversation":"t1","note":")" + repeat("ñ", 200) +
           R"(","state":"thinking"})"},
      {"t1", repeat("ñ", 201),
       R"({"action":"activity","alias":"dev-1","conversation":"t1","note":")" + repeat("ñ", 200) +
           R"(","state":"thinking"})"},
      {"t1", "", R"({"action":"activity","alias":"dev-1","conversation":"t1","state":"thinking"})"},
      {std::nullopt, "nota", R"({"action":"activity","alias":"dev-1","note":"nota","state":"thinking"})"},
      {"", "", R"({"action":"activity","alias":"dev-1","conversation":"","state":"thinking"})"},
      {"t1", "mal\xff",
       "{\"action\":\"activity\",\"alias\":\"dev-1\",\"conversation\":\"t1\",\"note\":\"mal\xEF\xBF\xBD\","
       "\"state\":\"thinking\"}"},
  };
  for (const auto& c : cases) {
    world.service.clear_requests();
    world.events.clear();
    report_activity(runner, RunnerState::thinking, c.conversation, c.note);
    auto sent = world.service.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, c.body);
    EXPECT_EQ(world.events.describe(), std::vector<std::string>{"status dev-1 thinking: " + c.note});
  }
}

TEST_F(ReportActivityTest, AFailedCallStillReportsTheStatus) {
  world.service.script("activity", test::Reply::dropped());
  world.service.script("activity", test::Reply::error(500, "Error interno."));
  report_activity(runner, RunnerState::idle, "t1", "entregó #6");
  report_activity(runner, RunnerState::error, "t1", "falló");
  EXPECT_EQ(world.service.request_count("activity"), 2u);
  EXPECT_EQ(world.events.describe(), (std::vector<std::string>{"status dev-1 idle: entregó #6",
                                                               "status dev-1 error: falló"}));
}

TEST(ReportActivity, UnreachableServiceStillReportsTheStatus) {
  std::string gone;
  {
    test::FakeService closed;
    gone = closed.base_url();
  }
  test::RunnerWorld world;
  Runner runner = world.echo_runner("dev-1");
  auto client = ApiClient::create(gone, world.key_of("dev-1"), "dev-1", world.services.api);
  ASSERT_TRUE(client);
  Runner offline{runner.app, *client, runner.agent, "dev-1", runner.work_dir, runner.invocation,
                 runner.timeout_secs};
  report_activity(offline, RunnerState::thinking, "t1", "responde a #5 de ana");
  EXPECT_EQ(world.events.describe(),
            std::vector<std::string>{"status dev-1 thinking: responde a #5 de ana"});
}

}  // namespace
}  // namespace tw
