#include "provider/cli_run.h"

#include <signal.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_agents.h"
#include "support/fake_clock.h"

namespace tw {
namespace {

using nlohmann::json;
using Result = std::expected<std::string, std::string>;

class CliRunTest : public ::testing::Test {
 protected:
  CliRunTest() {
    work_ = agents_.scratch() / "work";
    std::filesystem::create_directories(work_);
    context_.clock = &clock_;
  }

  CliInvocation plain(const std::string& name = "claude") {
    CliInvocation invocation;
    invocation.program = test::FakeAgents::bin_dir() / name;
    return invocation;
  }

  CliInvocation claude_json() {
    CliInvocation invocation = plain("claude");
    invocation.json_output = true;
    return invocation;
  }

  CliInvocation codex() {
    CliInvocation invocation = plain("codex");
    invocation.last_message_file = work_ / "ultima-respuesta.txt";
    invocation.args = {"exec", "--output-last-message", invocation.last_message_file->string(),
                       "-"};
    return invocation;
  }

  CliInvocation opencode() {
    CliInvocation invocation = plain("opencode");
    invocation.error_pattern = std::make_shared<const Regex>(R"("ref"\s*:\s*"err_)");
    invocation.friendly_errors = {
        {std::make_shared<const Regex>("(?i)Free usage limit reached"),
         "OpenCode agotó el cupo gratuito de sus modelos."},
        {std::make_shared<const Regex>(R"((?i)rate limit|status(Code)?[=:]\s*429)"),
         "El proveedor limitó la frecuencia de peticiones (429)."}};
    return invocation;
  }

  Result run(const CliInvocation& invocation, std::string_view prompt = "hola",
             std::uint64_t timeout = 600) {
    return run_cli(invocation, prompt, work_, timeout, context_);
  }

  // Runs in the background, for runs that the test ends by moving the clock.
  std::future<Result> start(const CliInvocation& invocation, std::uint64_t timeout) {
    return std::async(std::launch::async,
                      [this, invocation, timeout] { return run(invocation, "hola", timeout); });
  }

  test::FakeAgents agents_;
  test::FakeClock clock_;
  ProviderRunContext context_;
  std::filesystem::path work_;
};

TEST_F(CliRunTest, ChildSeesItsArgumentsFolderAndPromptButNoTokens) {
  for (const char* name : kHiddenAgentVariables) ::setenv(name, "secreto", 1);
  agents_.set_behavior({{"stdout", "listo"}});
  CliInvocation invocation = plain("claude");
  invocation.args = {"-p", "--tools", "", "--output-format", "json"};
  std::string prompt = "línea uno\r\nlínea dos\n\tfin ";

  EXPECT_EQ(run(invocation, prompt), "listo");
  for (const char* name : kHiddenAgentVariables) ::unsetenv(name);

  auto records = agents_.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["argv"], json::parse(R"(["-p","--tools","","--output-format","json"])"));
  EXPECT_EQ(records[0]["cwd"], std::filesystem::canonical(work_).string());
  EXPECT_EQ(records[0]["pwd"], work_.string());
  EXPECT_EQ(records[0]["hidden_seen"], json::array());
  EXPECT_EQ(test::decode_hex(records[0]["stdin_hex"]), prompt);
}

struct OutcomeCase {
  const char* name;
  json behavior;
  enum Kind { kPlain, kClaude, kCodex, kOpencode } kind;
  Result expected;
};

void PrintTo(const OutcomeCase& c, std::ostream* os) {
  *os << c.name;
}

// A line of 1000 characters whose 299-character tail starts right after the "Z".
std::string long_error_line() {
  std::string line(1000, 'a');
  line.replace(700, 1, "Z");
  return line;
}

const OutcomeCase kOutcomeCases[] = {
    {"answer kept untrimmed", {{"stdout", "  hola\n"}}, OutcomeCase::kPlain, "  hola\n"},
    {"exit 1, nothing printed",
     {{"exit", 1}},
     OutcomeCase::kPlain,
     std::unexpected("el proveedor terminó con error: ")},
    {"exit 1, tail of 300 with its newline",
     {{"exit", 1}, {"stderr", long_error_line() + "\n"}},
     OutcomeCase::kPlain,
     std::unexpected("el proveedor terminó con error: " + long_error_line().substr(701))},
    {"exit 1, terminal colours left out of the tail",
     {{"exit", 1},
      {"stderr",
       "INFO reintento\n\x1b[91m\x1b[1mError: \x1b[0mgetaddrinfo ENOTFOUND opencode.ai\n"}},
     OutcomeCase::kPlain,
     std::unexpected("el proveedor terminó con error: INFO reintento\n"
                     "Error: getaddrinfo ENOTFOUND opencode.ai")},
    {"exit 1 with an answer counts as success",
     {{"exit", 1}, {"stdout", "respuesta"}, {"stderr", "aviso\n"}},
     OutcomeCase::kPlain,
     "respuesta"},
    {"blank answer with errors",
     {{"stdout", " \n\t"}, {"stderr", "aviso\n"}},
     OutcomeCase::kPlain,
     std::unexpected("el proveedor no respondió")},
    {"nothing anywhere", json::object(), OutcomeCase::kPlain, ""},
    {"output not UTF-8 is an unreadable answer, not a pass",
     {{"stdout_hex", "68ff6f"}},
     OutcomeCase::kPlain,
     std::unexpected("el proveedor dio una respuesta ilegible")},
    {"output not UTF-8 with errors",
     {{"stdout_hex", "68ff6f"}, {"stderr", "aviso"}},
     OutcomeCase::kPlain,
     std::unexpected("el proveedor no respondió")},
    {"collection stops at a line that is not UTF-8",
     {{"exit", 2}, {"stderr_hex", "7072696d6572610aff0a736567756e64610a"}},
     OutcomeCase::kPlain,
     std::unexpected("el proveedor terminó con error: primera")},
    {"claude result",
     {{"stdout", "\n {\"result\":\"hecho\",\"is_error\":false} \n"}},
     OutcomeCase::kClaude,
     "hecho"},
    {"claude error without result",
     {{"stdout", "{\"is_error\":true}"}},
     OutcomeCase::kClaude,
     std::unexpected("Claude devolvió un error: ")},
    {"claude error with result",
     {{"stdout", "{\"is_error\":true,\"result\":\"database is locked\"}"}},
     OutcomeCase::kClaude,
     std::unexpected("Claude devolvió un error: database is locked")},
    {"claude is_error not a boolean",
     {{"stdout", "{\"is_error\":\"true\",\"result\":\"ok\"}"}},
     OutcomeCase::kClaude,
     "ok"},
    {"claude empty result is a pass",
     {{"stdout", "{\"result\":\"\",\"is_error\":false}"}},
     OutcomeCase::kClaude,
     ""},
    {"claude result not a text",
     {{"stdout", "{\"result\":5}"}},
     OutcomeCase::kClaude,
     std::unexpected("el proveedor dio una respuesta ilegible")},
    {"claude run ended without a result",
     {{"stdout", "{\"type\":\"result\",\"subtype\":\"error_max_turns\",\"is_error\":false}"}},
     OutcomeCase::kClaude,
     std::unexpected("el proveedor dio una respuesta ilegible")},
    {"claude JSON that is not a result object",
     {{"stdout", "[\"hecho\"]"}},
     OutcomeCase::kClaude,
     std::unexpected("el proveedor dio una respuesta ilegible")},
    {"claude exit 1 with an empty result",
     {{"exit", 1}, {"stdout", "{\"result\":\" \",\"is_error\":false}"}, {"stderr", "sin red\n"}},
     OutcomeCase::kClaude,
     std::unexpected("el proveedor terminó con error: sin red")},
    {"claude exit 1 with a result counts as success",
     {{"exit", 1}, {"stdout", "{\"result\":\"hecho\"}"}},
     OutcomeCase::kClaude,
     "hecho"},
    {"claude output not JSON",
     {{"stdout", "  texto libre \n"}},
     OutcomeCase::kClaude,
     "  texto libre \n"},
    {"opencode error report",
     {{"stdout", "{\"error\":{\"ref\" :\t\"err_123\"}}"}},
     OutcomeCase::kOpencode,
     std::unexpected("el proveedor devolvió un error en lugar de una respuesta")},
    {"opencode ref that is not an error",
     {{"stdout", "{\"ref\":\"ok_1\"}"}},
     OutcomeCase::kOpencode,
     "{\"ref\":\"ok_1\"}"},
    {"codex file wins over output",
     {{"last_message", "desde el archivo"}, {"stdout", "progreso"}},
     OutcomeCase::kCodex,
     "desde el archivo"},
    {"codex empty file, errors present",
     {{"last_message", ""}, {"stdout", "progreso"}, {"stderr", "registro"}},
     OutcomeCase::kCodex,
     std::unexpected("el proveedor no respondió")},
    {"codex empty file, no errors",
     {{"last_message", ""}, {"stdout", "progreso"}},
     OutcomeCase::kCodex,
     ""},
    {"codex file not UTF-8 falls back to output",
     {{"last_message_hex", "c3"}, {"stdout", "salida"}},
     OutcomeCase::kCodex,
     "salida"},
    {"codex file not UTF-8 and nothing else is unreadable, not a pass",
     {{"last_message_hex", "c3"}},
     OutcomeCase::kCodex,
     std::unexpected("el proveedor dio una respuesta ilegible")},
    {"codex file not UTF-8 with errors",
     {{"last_message_hex", "c3"}, {"stderr", "registro"}},
     OutcomeCase::kCodex,
     std::unexpected("el proveedor no respondió")},
    {"codex without file uses output", {{"stdout", "salida"}}, OutcomeCase::kCodex, "salida"},
};

class CliOutcomeTest : public CliRunTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(CliOutcomeTest, FollowsTheOutcomeRules) {
  const OutcomeCase& c = GetParam();
  agents_.set_behavior(c.behavior);
  CliInvocation invocation = c.kind == OutcomeCase::kClaude     ? claude_json()
                             : c.kind == OutcomeCase::kCodex    ? codex()
                             : c.kind == OutcomeCase::kOpencode ? opencode()
                                                                : plain();
  EXPECT_EQ(run(invocation), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, CliOutcomeTest, ::testing::ValuesIn(kOutcomeCases),
                         [](const auto& info) {
                           std::string name;
                           for (char ch : std::string(info.param.name)) {
                             if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                           }
                           return name;
                         });

TEST_F(CliRunTest, StaleLastMessageFileIsRemovedBeforeTheRun) {
  CliInvocation invocation = codex();
  std::ofstream(*invocation.last_message_file) << "respuesta vieja";
  agents_.set_behavior({{"stdout", "nueva"}});
  EXPECT_EQ(run(invocation), "nueva");
  EXPECT_EQ(agents_.records().at(0)["last_message_existed"], false);
}

TEST_F(CliRunTest, StartFailureNamesTheProgram) {
  CliInvocation invocation = plain();
  invocation.program = agents_.scratch() / "no-such-codex";
  EXPECT_EQ(run(invocation), std::unexpected("No se pudo iniciar " + invocation.program.string() +
                                             ": No such file or directory"));
}

TEST_F(CliRunTest, LargePromptToAnAgentThatWritesFirst) {
  agents_.set_behavior({{"flood_stdout", 1 << 20}});
  std::string prompt(1 << 20, 'p');
  auto result = run(plain(), prompt);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->size(), 1u << 20);
  EXPECT_EQ(agents_.records().at(0)["stdin_hex"].get<std::string>().size(), 2u << 20);
}

TEST_F(CliRunTest, AgentThatNeverReadsItsPrompt) {
  agents_.set_behavior({{"skip_stdin", true}, {"stdout", "sin leer"}});
  EXPECT_EQ(run(plain(), std::string(8 << 20, 'p')), "sin leer");
}

TEST_F(CliRunTest, OversizedOutputFailsInsteadOfBeingCut) {
  agents_.set_behavior({{"flood_stdout", kMaxAgentOutputBytes + 1}});
  EXPECT_EQ(run(plain()),
            std::unexpected(std::string("la respuesta del proveedor supera el límite de 16 MiB")));
  // An answer in the last-message file is still taken.
  agents_.set_behavior({{"flood_stdout", kMaxAgentOutputBytes + 1}, {"last_message", "breve"}});
  EXPECT_EQ(run(codex()), "breve");
}

// Ways a fake agent leaves a process that the group kill alone would miss.
const char* const kEscapes[] = {"setsid", "double_fork"};

// Nothing started by the run's fake agents is left, and no zombie of ours.
void ExpectNothingOfTheRunLeft(const test::FakeAgents& agents, const json& record) {
  EXPECT_TRUE(test::process_is_dead(record["pid"]));
  for (const char* key : {"escaped", "grandchild"}) {
    if (record.contains(key)) {
      EXPECT_TRUE(test::process_is_dead(record[key])) << key;
    }
  }
  for (int pid : agents.live_processes()) EXPECT_TRUE(test::process_is_dead(pid)) << pid;
  EXPECT_EQ(test::own_zombie_count(), 0);
}

TEST_F(CliRunTest, TimeOutKillsTheWholeTree) {
  for (const char* escape : kEscapes) {
    SCOPED_TRACE(escape);
    agents_.set_behavior({{"grandchild", true}, {"escape", escape}, {"sleep_after", true}});
    std::size_t runs = agents_.records().size();
    auto waits = clock_.requested_waits().size();
    auto result = start(plain(), 7);
    ASSERT_TRUE(agents_.await_records(runs + 1));
    ASSERT_TRUE(clock_.await_waiters(1));
    EXPECT_EQ(clock_.requested_waits().at(waits), std::chrono::seconds(7));
    clock_.advance(std::chrono::seconds(6));
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    clock_.advance(std::chrono::seconds(1));
    EXPECT_EQ(result.get(), std::unexpected(std::string("el proveedor superó 7 s")));
    ExpectNothingOfTheRunLeft(agents_, agents_.records().back());
  }
}

TEST_F(CliRunTest, FriendlyErrorEndsTheRunAtOnceAndKillsTheTree) {
  agents_.set_behavior(
      {{"grandchild", true},
       {"escape", "setsid"},
       {"stderr", "INFO arranque\nERROR rate limit exceeded\nFree usage limit reached\n"},
       {"sleep_after", true}});
  EXPECT_EQ(run(opencode()),
            std::unexpected(std::string("El proveedor limitó la frecuencia de peticiones (429).")));
  ExpectNothingOfTheRunLeft(agents_, agents_.records().at(0));
}

TEST_F(CliRunTest, ShutdownKillsTheWholeTree) {
  for (const char* escape : kEscapes) {
    SCOPED_TRACE(escape);
    StopSender shutdown;
    context_.shutdown = shutdown.signal();
    agents_.set_behavior({{"escape", escape}, {"sleep_after", true}});
    std::size_t runs = agents_.records().size();
    auto result = start(plain(), 600);
    ASSERT_TRUE(agents_.await_records(runs + 1));
    ASSERT_TRUE(clock_.await_waiters(1));
    shutdown.stop();
    EXPECT_EQ(result.get(), std::unexpected(std::string(kRunInterruptedMessage)));
    ExpectNothingOfTheRunLeft(agents_, agents_.records().back());
  }
}

TEST_F(CliRunTest, WhatTheAgentLeftHoldingThePipesIsKilledAndTheAnswerComesAtOnce) {
  for (const char* escape : {"", "setsid", "double_fork"}) {
    SCOPED_TRACE(escape);
    json behavior = {{"stdout", "terminado"}};
    if (*escape == '\0') {
      behavior["grandchild"] = true;  // still in the agent's group
    } else {
      behavior["escape"] = escape;
    }
    agents_.set_behavior(behavior);
    // The clock never moves: the answer must not wait for it.
    auto result = start(plain(), 600);
    ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(result.get(), "terminado");
    ExpectNothingOfTheRunLeft(agents_, agents_.records().back());
  }
}

TEST_F(CliRunTest, AProcessThatEscapedTheKillHoldsTheAnswerForTheDrainOnly) {
  // The hidden process keeps the pipes open where the tree kill cannot see.
  agents_.set_behavior({{"escape", "hidden"}, {"stdout", "hecho"}});
  auto result = start(plain(), 600);
  ASSERT_TRUE(agents_.await_records(1));
  // The second wait is the drain, started once the agent has exited.
  for (int i = 0; i < 3000 && clock_.requested_waits().size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(clock_.await_waiters(1));
  ASSERT_EQ(clock_.requested_waits().size(), 2u);
  EXPECT_EQ(clock_.requested_waits()[1], kDrainAfterExit);
  clock_.advance(kDrainAfterExit - std::chrono::milliseconds(1));
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock_.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(result.get(), "hecho");
  int hidden = agents_.records().at(0)["escaped"];
  EXPECT_FALSE(test::process_is_dead_now(hidden));
  ::kill(hidden, SIGKILL);
  EXPECT_TRUE(test::process_is_dead(hidden));
  EXPECT_EQ(test::own_zombie_count(), 0);
}

TEST_F(CliRunTest, TheDrainEndsAtTheTimeOut) {
  agents_.set_behavior({{"escape", "hidden"}, {"stdout", "hecho"}});
  auto result = start(plain(), 1);
  ASSERT_TRUE(agents_.await_records(1));
  for (int i = 0; i < 3000 && clock_.requested_waits().size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(clock_.await_waiters(1));
  ASSERT_EQ(clock_.requested_waits().size(), 2u);
  EXPECT_EQ(clock_.requested_waits()[1], std::chrono::seconds(1));
  clock_.advance(std::chrono::seconds(1));
  EXPECT_EQ(result.get(), "hecho");
  int hidden = agents_.records().at(0)["escaped"];
  ::kill(hidden, SIGKILL);
  EXPECT_TRUE(test::process_is_dead(hidden));
}

}  // namespace
}  // namespace tw
