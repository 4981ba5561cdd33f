// A turn whose provider run failed is reported as an error, never as a pass:
// a leader takes an assignee that passed as done and does not wake it again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "runner/conversation_pass.h"
#include "support/fake_ollama.h"
#include "support/runner_world.h"

namespace tw {
namespace {

using test::FakeOllama;
using test::RunnerWorld;

// Points the Ollama provider at a fake server while it lives.
class OllamaHere {
 public:
  OllamaHere() {
    if (const char* host = std::getenv("OLLAMA_HOST")) old_ = host;
    ::setenv("OLLAMA_HOST", server.base().c_str(), 1);
  }
  ~OllamaHere() {
    if (old_)
      ::setenv("OLLAMA_HOST", old_->c_str(), 1);
    else
      ::unsetenv("OLLAMA_HOST");
  }
  OllamaHere(const OllamaHere&) = delete;
  OllamaHere& operator=(const OllamaHere&) = delete;

  FakeOllama server;

 private:
  std::optional<std::string> old_;
};

TEST(ProviderFailure, AFailedOllamaAnswerIsAnErrorTurnNotAPass) {
  struct Case {
    const char* name;
    FakeOllama::Answer answer;
    std::string error;
  };
  const std::string whole = R"({"response":"Hecho, lo reviso."})";
  const Case cases[] = {
      {"500 with a plain body", {500, "Internal Server Error", "text/plain"}, "Ollama: HTTP 500"},
      {"200 cut short",
       {.status = 200, .body = whole, .cut_after = whole.size() / 2},
       "Ollama: respuesta ilegible."},
      {"200 that is not JSON",
       {200, "<html>proxy</html>", "text/html"},
       "Ollama: respuesta ilegible."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OllamaHere ollama;
    ollama.server.set_generate(c.answer);
    RunnerWorld world;
    world.service.add_conversation({.id = "t1", .title = "T", .members = {"dev-1"}});
    world.service.add_message("t1", "ana", "@dev-1 revisa esto, por favor");
    Runner runner = world.runner(AgentConfig{.alias = "dev-1", .provider = "ollama"},
                                 OllamaInvocation{"modelo-de-prueba", 16384});
    ConversationState state{.title = "T"};

    ASSERT_TRUE(conversation_pass(runner, "t1", state));

    EXPECT_EQ(ollama.server.requests().size(), 1u);
    EXPECT_EQ(world.service.request_count("conv-post"), 0u);
    auto lines = world.events.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "· paso: nada nuevo que aportar."), 0);
    EXPECT_EQ(lines.back(), "✖ " + c.error);
    auto status = world.events.statuses().back();
    EXPECT_EQ(status.state, RunnerState::error);
    EXPECT_EQ(status.note, c.error);
    EXPECT_EQ(world.service.agent("dev-1")->activity, "error");
  }
}

}  // namespace
}  // namespace tw
