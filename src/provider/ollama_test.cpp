/*
 * Tests for run_ollama, ollama_run_base, ollama_base_url and ollama_models, run against a fake
 * Ollama server on loopback with a fake clock standing in for every wait. The fixture points
 * "OLLAMA_HOST" at the fake server and runs prompts as model "llama3" with a 16384-token context.
 * The tests pin the exact request, how the address is written, the prompt size check, how each
 * status and body maps to a result, time-out versus shutdown, proxy bypass on loopback, and the
 * retry pauses of run_provider for a locked database.
 */
#include "provider/ollama.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "provider/run_provider.h"
#include "support/fake_clock.h"
#include "support/fake_ollama.h"
#include "support/loopback.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using Result = std::expected<std::string, std::string>;

class OllamaTest : public ::testing::Test {
 protected:
  OllamaTest() {
    // With the fake clock in the context, the run's time-out and the retry pauses only pass when a
    // test calls advance, so nothing here sleeps for real.
    context_.clock = &clock_;
    ::setenv("OLLAMA_HOST", ollama_.base().c_str(), 1);
  }

  Result run(std::string_view prompt = "hola", std::uint64_t timeout = 600) {
    return run_ollama(invocation_, prompt, timeout, context_);
  }

  test::FakeOllama ollama_;
  test::FakeClock clock_;
  ProviderRunContext context_;
  // The 16384 here is the number that both the prompt size check and the "llenó el contexto"
  // answer check use below.
  OllamaInvocation invocation_{"llama3", 16384};
};

TEST_F(OllamaTest, SendsTheExactRequest) {
  ollama_.set_generate({200, R"({"response":"  hola, mundo\n","done":true})"});
  // The answer comes back untrimmed, with its leading spaces and final newline kept.
  EXPECT_EQ(run("di \"hola\"\nñ"), "  hola, mundo\n");
  auto requests = ollama_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/generate");
  EXPECT_EQ(requests[0].headers.find("Content-Type")->second, "application/json");
  // The quote and newline of the prompt are escaped while "ñ" stays raw UTF-8; num_ctx comes from
  // the invocation, and temperature 0.3, stream false and think false are fixed.
  EXPECT_EQ(requests[0].body, R"({"model":"llama3","options":{"num_ctx":16384,"temperature":0.3},)"
                              R"("prompt":"di \"hola\"\nñ","stream":false,"think":false})");
}

TEST_F(OllamaTest, BaseAddressRules) {
  EXPECT_EQ(ollama_run_base("127.0.0.1:11434"), "http://127.0.0.1:11434");
  EXPECT_EQ(ollama_run_base("http://h:1/"), "http://h:1/");
  EXPECT_EQ(ollama_run_base("https://h:1"), "https://h:1");
  EXPECT_EQ(ollama_run_base("HTTP://h:1"), "http://HTTP://h:1");
  EXPECT_EQ(ollama_run_base("htt"), "http://htt");
  EXPECT_EQ(ollama_run_base(""), "http://");
  ::unsetenv("OLLAMA_HOST");
  EXPECT_EQ(ollama_base_url(), "http://127.0.0.1:11434");
  ::setenv("OLLAMA_HOST", " 127.0.0.1:1 ", 1);
  // The value is not trimmed: the spaces stay in the returned base.
  EXPECT_EQ(ollama_base_url(), " 127.0.0.1:1 ");
  ::setenv("OLLAMA_HOST", "\xff", 1);
  // A value that is not valid UTF-8 is treated as unset.
  EXPECT_EQ(ollama_base_url(), "http://127.0.0.1:11434");
}

// A bare host and port, one trailing slash and several trailing slashes all end up at the same
// "/api/generate" path.
TEST_F(OllamaTest, ReachesTheServerWhateverTheFormOfTheAddress) {
  const std::string host_port = "127.0.0.1:" + std::to_string(ollama_.port());
  for (const std::string& value :
       {host_port, "http://" + host_port + "/", "http://" + host_port + "///"}) {
    SCOPED_TRACE(value);
    ::setenv("OLLAMA_HOST", value.c_str(), 1);
    EXPECT_TRUE(run());
    EXPECT_EQ(ollama_.requests().back().path, "/api/generate");
  }
  EXPECT_EQ(ollama_.requests().size(), 3u);
}

TEST_F(OllamaTest, UnreachableServerNamesTheBaseAsGiven) {
  test::RefusingPort nobody;
  const std::string host_port = "127.0.0.1:" + std::to_string(nobody.port());
  struct Case {
    std::string value;
    std::string shown;
  };
  const Case cases[] = {
      {host_port, "http://" + host_port},
      {"http://" + host_port + "/", "http://" + host_port + "/"},
      {"HTTP://" + host_port, "http://HTTP://" + host_port},
      {"http://exa mple:1", "http://exa mple:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ::setenv("OLLAMA_HOST", c.value.c_str(), 1);
    EXPECT_EQ(run(), std::unexpected("Ollama no responde en " + c.shown + " (¿está iniciado?)"));
  }
}

TEST_F(OllamaTest, PromptSizeIsCheckedBeforeAnyRequest) {
  std::string fits;
  for (int i = 0; i < 50691; ++i) fits += "ñ";  // characters count, not bytes
  // 50691 two-byte characters (101382 bytes) still fit; adding one more character gives the
  // ~15361-token estimate in the refusal below.
  EXPECT_TRUE(run(fits));
  EXPECT_EQ(ollama_.requests().size(), 1u);
  EXPECT_EQ(
      run(fits + "a"),
      std::unexpected(std::string(
          "el prompt (~15361 tokens) no cabe en el contexto de 16384; adjunta menos archivos")));
  // Still one request: the refused prompt never reaches the server.
  EXPECT_EQ(ollama_.requests().size(), 1u);
}

TEST_F(OllamaTest, AnswerMapping) {
  const Result unreadable = std::unexpected(std::string("Ollama: respuesta ilegible."));
  struct Case {
    int status;
    std::string body;
    Result expected;
  };
  const Case cases[] = {
      // The server's own error text wins, whatever the status.
      {404, R"({"error":"model 'x' not found"})",
       std::unexpected(std::string("Ollama: model 'x' not found"))},
      {200, R"({"error":"boom","response":"ignorado"})",
       std::unexpected(std::string("Ollama: boom"))},
      // Without one, a status outside 2xx is a failure, never an empty answer.
      {500, "Internal Server Error", std::unexpected(std::string("Ollama: HTTP 500"))},
      {503, "", std::unexpected(std::string("Ollama: HTTP 503"))},
      {500, R"({"response":"a medias"})", std::unexpected(std::string("Ollama: HTTP 500"))},
      {302, R"({"error":5})", std::unexpected(std::string("Ollama: HTTP 302"))},
      {200, R"({"response":"bien","prompt_eval_count":16383})", "bien"},
      {200, R"({"response":"bien","prompt_eval_count":16384})",
       std::unexpected(std::string("el prompt llenó el contexto de 16384 tokens"))},
      {200, R"({"prompt_eval_count":16384})",
       std::unexpected(std::string("el prompt llenó el contexto de 16384 tokens"))},
      {200, R"({"response":"bien","prompt_eval_count":99999999999999999999})", "bien"},
      {200, R"({"response":"bien","prompt_eval_count":-20000})", "bien"},
      {200, R"({"response":"bien","prompt_eval_count":20000.0})", "bien"},
      {200, R"({"response":"bien","prompt_eval_count":"20000"})", "bien"},
      {200, R"({"error":5,"response":"bien"})", "bien"},
      // An empty "response" is the model's own empty answer: a pass, not a failure.
      {200, R"({"response":""})", ""},
      // An answer that is not the expected JSON cannot be read.
      {200, R"({"response":5})", unreadable},
      {200, R"({"done":true})", unreadable},
      {200, R"(["response"])", unreadable},
      {200, R"({"response":"hola, mun)", unreadable},
      {200, "", unreadable},
  };
  // The cases show that prompt_eval_count only counts as a non-negative integer that fits (16384
  // fails, 16383 passes, huge, negative, decimal or quoted values are ignored), that the context
  // check comes before a missing "response" is noticed, and that a non-string "error" is ignored.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.status << " " << c.body);
    ollama_.set_generate({c.status, c.body});
    EXPECT_EQ(run(), c.expected);
  }
}

// The fake server closes the connection after `sent` bytes. The partial body holds an error text,
// but it is never read from a truncated body: a 200 becomes unreadable and a 500 reports only its
// status.
TEST_F(OllamaTest, ABodyCutShortIsAFailure) {
  const std::string whole = R"({"error":"sin memoria","response":"hola"})";
  struct Case {
    int status;
    std::size_t sent;
    std::string expected;
  };
  const Case cases[] = {
      {200, 0, "Ollama: respuesta ilegible."},
      {200, whole.size() - 1, "Ollama: respuesta ilegible."},
      {500, whole.size() - 1, "Ollama: HTTP 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.status << " " << c.sent);
    ollama_.set_generate({.status = c.status, .body = whole, .cut_after = c.sent});
    EXPECT_EQ(run(), std::unexpected(c.expected));
  }
}

TEST_F(OllamaTest, TimeOutIsNotARefusedConnection) {
  // The held request keeps run_ollama waiting, so only the fake clock can end it.
  ollama_.hold_generate();
  auto result = std::async(std::launch::async, [this] { return run("hola", 45); });
  ASSERT_TRUE(ollama_.await_requests(1));
  // Advancing before the run registers its wait on the clock would let the time-out pass unseen,
  // so the test waits for one waiter first.
  ASSERT_TRUE(clock_.await_waiters(1));
  clock_.advance(45s);
  EXPECT_EQ(result.get(), std::unexpected(std::string("el proveedor superó 45 s")));
  // The held request is released only after the run has given up, so the fake server can finish it
  // and shut down.
  ollama_.release_generate();
}

TEST_F(OllamaTest, ShutdownEndsAWaitingRun) {
  StopSender shutdown;
  context_.shutdown = shutdown.signal();
  ollama_.hold_generate();
  auto result = std::async(std::launch::async, [this] { return run(); });
  ASSERT_TRUE(ollama_.await_requests(1));
  // No clock advance here: the shutdown token alone ends the waiting run.
  shutdown.stop();
  EXPECT_EQ(result.get(), std::unexpected(std::string(kRunInterruptedMessage)));
  ollama_.release_generate();
}

TEST_F(OllamaTest, OversizedAnswerFails) {
  // One byte over the 16 MiB limit is enough to fail.
  ollama_.set_generate({200, std::string(kMaxOllamaAnswerBytes + 1, ' ')});
  EXPECT_EQ(run(),
            std::unexpected(std::string("la respuesta de Ollama supera el límite de 16 MiB")));
}

// Every proxy variable points at a refusing port and no_proxy is unset, so both calls below
// succeed only if loopback is reached directly.
TEST_F(OllamaTest, LoopbackNeverGoesThroughAProxy) {
  test::RefusingPort nobody;
  const std::string proxy = "http://127.0.0.1:" + std::to_string(nobody.port());
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::setenv(name, proxy.c_str(), 1);
  }
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  ollama_.set_generate({200, R"({"response":"directo"})"});
  EXPECT_EQ(run(), "directo");
  ollama_.set_tags({200, R"({"models":[{"name":"llama3"}]})"});
  EXPECT_EQ(ollama_models(ollama_.base()), std::vector<std::string>{"llama3"});
}

TEST_F(OllamaTest, LockedDatabaseAnswerIsRetriedLikeAnyOther) {
  // The fake answers every try with this error, so run_provider retries until its run limit.
  ollama_.set_generate({500, R"({"error":"database is locked"})"});
  auto result = std::async(std::launch::async, [this] {
    return run_provider(invocation_, "hola", "/nowhere", "a", 600, context_);
  });
  // The latest wait asked of the clock, or zero before any; each run's 600-second time-out wait
  // also shows up in this list.
  auto last_wait = [this] {
    auto waits = clock_.requested_waits();
    return waits.empty() ? Clock::duration() : waits.back();
  };
  for (auto pause : {5s, 7s, 9s}) {
    // Each run waits for its answer (600 s at most); the pause comes after.
    for (int i = 0; i < 1000 && last_wait() != pause; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(last_wait(), pause);
    // The pauses grow 5, 7, 9 s, that is 2 × run + 3 for runs one to three.
    clock_.advance(pause);
  }
  EXPECT_EQ(result.get(), std::unexpected(std::string("Ollama: database is locked")));
  // Four runs in all: one first try and three retries, the last error returned as it stands.
  EXPECT_EQ(ollama_.requests().size(), 4u);
}

TEST(OllamaModelsTest, ListsModelsButNotEmbeddingOnes) {
  test::FakeOllama ollama;
  // The list is read even with status 500.
  ollama.set_tags({500, R"({"models":[{"name":"llama3"},{"name":"nomic-embed-text"},)"
                        R"({"name":"Embed-X"},{"name":5},{},"qwen",{"name":"qwen3:4b"}]})"});
  EXPECT_EQ(ollama_models(ollama.base()),
            (std::vector<std::string>{"llama3", "Embed-X", "qwen3:4b"}));
  EXPECT_EQ(ollama.requests().at(0).method, "GET");
  EXPECT_EQ(ollama.requests().at(0).path, "/api/tags");
  ollama.set_tags({200, R"({"models":{}})"});
  EXPECT_EQ(ollama_models(ollama.base()), std::nullopt);
  ollama.set_tags({200, "not json"});
  EXPECT_EQ(ollama_models(ollama.base()), std::nullopt);
  // Detection adds no scheme: a bare host and port is not asked at all.
  EXPECT_EQ(ollama_models("127.0.0.1:" + std::to_string(ollama.port())), std::nullopt);
  // Three requests: one for each call whose base had a scheme, none for the bare host and port.
  EXPECT_EQ(ollama.requests().size(), 3u);
}

}  // namespace
}  // namespace tw
