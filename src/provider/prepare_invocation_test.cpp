/*
 * Tests for prepare_invocation and work_dir. The fixture swaps PATH for a folder of fake agent
 * programs and builds the agent's scratch folder under a temporary runtime folder set to mode
 * 0700, so command-line agents resolve and pass the privacy check. The tests pin the program and
 * exact argument list of each command-line agent, how each one's output is read, the Ollama and
 * echo invocations, the refusals, the privacy rule and the working folder.
 */
#include "provider/prepare_invocation.h"

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "provider/agent_temp_dir.h"
#include "support/fake_agents.h"
#include "support/scratch_folder.h"

namespace tw {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

class PrepareInvocationTest : public ::testing::Test {
 protected:
  PrepareInvocationTest() {
    // PATH is saved so the destructor can put it back.
    if (const char* path = std::getenv("PATH")) old_path_ = path;
    ::chmod(runtime_.path().c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    // XDG_RUNTIME_DIR is already set to the 0700 scratch root when agent_temp_dir is called.
    temp_ = agent_temp_dir("agente");
    ::setenv("PATH", test::FakeAgents::bin_dir().c_str(), 1);
  }
  ~PrepareInvocationTest() override {
    // Later tests in this process start the fake agents through PATH.
    if (old_path_) ::setenv("PATH", old_path_->c_str(), 1);
  }

  // Every agent built here has alias "agente" and mode "chat" unless a mode is given.
  static AgentConfig agent(std::string provider, std::string model = "", std::string mode = "chat",
                           std::vector<std::string> folders = {}) {
    AgentConfig config;
    config.alias = "agente";
    config.provider = std::move(provider);
    config.model = std::move(model);
    config.mode = std::move(mode);
    config.folders = std::move(folders);
    return config;
  }

  CliInvocation cli(const AgentConfig& config, std::string_view codex_bin = "") {
    auto prepared = prepare_invocation(config, codex_bin, temp_);
    EXPECT_TRUE(prepared) << prepared.error();
    // A failed or non-command-line result yields an empty CliInvocation, so the comparisons that
    // follow fail with a readable difference instead of std::get throwing.
    if (!prepared || !std::holds_alternative<CliInvocation>(*prepared)) return {};
    return std::get<CliInvocation>(*prepared);
  }

  fs::path bin(const char* name) const { return test::FakeAgents::bin_dir() / name; }

  std::optional<std::string> old_path_;
  test::ScratchFolder runtime_;
  fs::path temp_;
};

TEST_F(PrepareInvocationTest, CommandLines) {
  // The answer file path as codex gets it; utf8_lossy leaves this path unchanged.
  const std::string last = (temp_ / "ultima-respuesta.txt").string();
  struct Case {
    const char* name;
    AgentConfig agent;
    std::string codex_bin;
    fs::path program;
    Args args;
  };
  // The cases show that a model is trimmed, that a mode in capitals is not read mode, that
  // "attach" drops the folders, that an all-blank Codex path means a PATH search, and that a
  // configured Codex path is trimmed and used without checking it exists.
  const Case cases[] = {
      {"claude chat with a model",
       agent("claude", "sonnet"),
       "",
       bin("claude"),
       {"-p", "--tools", "", "--output-format", "json", "--no-session-persistence", "--model",
        "sonnet"}},
      {"claude read with two folders",
       agent("claude", "", "read", {"/datos/uno", "/datos/dos dos"}),
       "",
       bin("claude"),
       {"-p", "--tools", "Read,Grep,Glob", "--output-format", "json", "--no-session-persistence",
        "--add-dir", "/datos/uno", "--add-dir", "/datos/dos dos"}},
      {"claude attach gets no folders",
       agent("claude", " opus\t", "attach", {"/datos/uno"}),
       "",
       bin("claude"),
       {"-p", "--tools", "", "--output-format", "json", "--no-session-persistence", "--model",
        "opus"}},
      {"claude with a mode in capitals is not read",
       agent("claude", "", "READ", {"/datos/uno"}),
       "",
       bin("claude"),
       {"-p", "--tools", "", "--output-format", "json", "--no-session-persistence"}},
      {"codex with a spaced model",
       agent("codex", "  gpt-5 "),
       "",
       bin("codex"),
       {"exec", "--sandbox", "read-only", "--skip-git-repo-check", "--color", "never",
        "--output-last-message", last, "-m", "gpt-5", "-"}},
      {"codex without a model",
       agent("codex", " "),
       "   ",
       bin("codex"),
       {"exec", "--sandbox", "read-only", "--skip-git-repo-check", "--color", "never",
        "--output-last-message", last, "-"}},
      {"codex at a configured path that does not exist",
       agent("codex"),
       " /opt/no/codex ",
       "/opt/no/codex",
       {"exec", "--sandbox", "read-only", "--skip-git-repo-check", "--color", "never",
        "--output-last-message", last, "-"}},
      {"opencode qualified model",
       agent("opencode", "anthropic/claude-x"),
       "",
       bin("opencode"),
       {"run", "--print-logs", "--agent", "plan", "-m", "anthropic/claude-x"}},
      {"opencode plain model",
       agent("opencode", " grok "),
       "",
       bin("opencode"),
       {"run", "--print-logs", "--agent", "plan", "-m", "opencode/grok"}},
      {"opencode default model",
       agent("opencode"),
       "",
       bin("opencode"),
       {"run", "--print-logs", "--agent", "plan", "-m", "opencode/big-pickle"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliInvocation invocation = cli(c.agent, c.codex_bin);
    EXPECT_EQ(invocation.program, c.program);
    EXPECT_EQ(invocation.args, c.args);
  }
}

// Each command-line agent is read differently: only claude as JSON, only codex through its answer
// file, and only opencode through error patterns.
TEST_F(PrepareInvocationTest, WhatEachCommandLineAgentReads) {
  CliInvocation claude = cli(agent("claude"));
  EXPECT_TRUE(claude.json_output);
  EXPECT_FALSE(claude.last_message_file);
  EXPECT_FALSE(claude.error_pattern);
  EXPECT_TRUE(claude.friendly_errors.empty());

  CliInvocation codex = cli(agent("codex"));
  EXPECT_FALSE(codex.json_output);
  EXPECT_EQ(codex.last_message_file, temp_ / "ultima-respuesta.txt");
  EXPECT_FALSE(codex.error_pattern);
  EXPECT_TRUE(codex.friendly_errors.empty());

  CliInvocation opencode = cli(agent("opencode"));
  EXPECT_FALSE(opencode.json_output);
  EXPECT_FALSE(opencode.last_message_file);
  ASSERT_TRUE(opencode.error_pattern);
  EXPECT_TRUE(opencode.error_pattern->matches_anywhere(R"(x {"ref" :  "err_1"})"));
  EXPECT_FALSE(opencode.error_pattern->matches_anywhere(R"({"ref":"ok_1"})"));
  ASSERT_EQ(opencode.friendly_errors.size(), 2u);
  EXPECT_EQ(opencode.friendly_errors[0].message, "OpenCode agotó el cupo gratuito de sus modelos.");
  EXPECT_TRUE(opencode.friendly_errors[0].pattern->matches_anywhere("FREE usage LIMIT reached"));
  EXPECT_EQ(opencode.friendly_errors[1].message,
            "El proveedor limitó la frecuencia de peticiones (429).");
  for (const char* line : {"Rate Limit hit", "status=429", "statusCode: 429", "STATUS:\t429"}) {
    EXPECT_TRUE(opencode.friendly_errors[1].pattern->matches_anywhere(line)) << line;
  }
  // Without "=" or ":" after "status" the rate-limit pattern does not match.
  EXPECT_FALSE(opencode.friendly_errors[1].pattern->matches_anywhere("status 429"));
}

TEST_F(PrepareInvocationTest, OllamaAndEcho) {
  auto ollama = prepare_invocation(agent("ollama"), "", temp_);
  ASSERT_TRUE(ollama);
  // No model gives the default model and the 16384-token context.
  EXPECT_EQ(std::get<OllamaInvocation>(*ollama).model, "qwen3:4b-instruct");
  EXPECT_EQ(std::get<OllamaInvocation>(*ollama).context_tokens, 16384u);
  auto named = prepare_invocation(agent("ollama", " llama3:8b "), "", temp_);
  ASSERT_TRUE(named);
  EXPECT_EQ(std::get<OllamaInvocation>(*named).model, "llama3:8b");
  auto echo = prepare_invocation(agent("echo"), "", temp_);
  ASSERT_TRUE(echo);
  EXPECT_TRUE(std::holds_alternative<EchoInvocation>(*echo));
}

TEST_F(PrepareInvocationTest, Errors) {
  // Provider names are compared exactly: a capital letter or a leading space is refused, and the
  // name is echoed as given.
  EXPECT_EQ(prepare_invocation(agent("Claude"), "", temp_),
            std::unexpected(std::string("Proveedor no soportado: Claude")));
  EXPECT_EQ(prepare_invocation(agent(" echo"), "", temp_),
            std::unexpected(std::string("Proveedor no soportado:  echo")));

  // Nothing on PATH: the command-line agents cannot start, the others can.
  ::unsetenv("PATH");
  for (const char* name : {"claude", "codex", "opencode"}) {
    EXPECT_EQ(prepare_invocation(agent(name), "", temp_),
              std::unexpected("No encuentro «" + std::string(name) +
                              "» en esta PC. Instálalo o revisa el PATH."));
  }
  // A configured Codex path needs no PATH at all.
  EXPECT_TRUE(prepare_invocation(agent("codex"), "/opt/codex", temp_));
  EXPECT_TRUE(prepare_invocation(agent("ollama"), "", temp_));
  EXPECT_TRUE(prepare_invocation(agent("echo"), "", temp_));
}

TEST_F(PrepareInvocationTest, CommandLineAgentsNeedAPrivateScratchFolder) {
  ::chmod(temp_.c_str(), 0755);
  const std::string expected = "La carpeta temporal del agente " + temp_.string() +
                               " no es privada: otros usuarios pueden entrar en ella.";
  for (const char* name : {"claude", "codex", "opencode"}) {
    EXPECT_EQ(prepare_invocation(agent(name), "", temp_), std::unexpected(expected)) << name;
  }
  EXPECT_TRUE(prepare_invocation(agent("ollama"), "", temp_));
  // Echo passes even with an empty scratch path, while claude, still found on PATH, fails because
  // the empty path is not accepted as a private folder.
  EXPECT_TRUE(prepare_invocation(agent("echo"), "", fs::path()));
  EXPECT_FALSE(prepare_invocation(agent("claude"), "", fs::path()));
}

TEST_F(PrepareInvocationTest, WorkingFolder) {
  EXPECT_EQ(work_dir(agent("claude", "", "read", {" /datos/uno ", "/datos/dos"}), temp_),
            fs::path(" /datos/uno "));
  EXPECT_EQ(work_dir(agent("claude", "", "attach", {"/datos/uno"}), temp_), temp_);
  EXPECT_EQ(work_dir(agent("codex"), temp_), temp_);
  // Only a hand-edited settings file can hold this; it must not crash.
  EXPECT_EQ(work_dir(agent("claude", "", "read"), temp_),
            std::unexpected(std::string("Para leer archivos, autoriza al menos una carpeta.")));
}

}  // namespace
}  // namespace tw
