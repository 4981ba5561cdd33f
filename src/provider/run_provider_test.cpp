#include "provider/run_provider.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "provider/cli_run.h"
#include "support/fake_agents.h"
#include "support/fake_clock.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using Result = std::expected<std::string, std::string>;

TEST(RunProviderTest, EchoCountsBytesOfThePrompt) {
  EXPECT_EQ(run_provider(EchoInvocation{}, "señora", "/nowhere", "eco-1", 600),
            "[eco de eco-1] recibí la instrucción (7 caracteres de contexto).");
  EXPECT_EQ(run_provider(EchoInvocation{}, "", "/nowhere", "eco-1", 0),
            "[eco de eco-1] recibí la instrucción (0 caracteres de contexto).");
}

class RetryTest : public ::testing::Test {
 protected:
  RetryTest() {
    context_.clock = &clock_;
    invocation_.program = test::FakeAgents::bin_dir() / "claude";
  }

  std::future<Result> start() {
    return std::async(std::launch::async, [this] {
      return run_provider(invocation_, "hola", agents_.scratch(), "a", 600, context_);
    });
  }

  // The pauses between runs, told apart from the runs' own waits: their
  // time-out and the drain of their output after the agent exited.
  std::vector<Clock::duration> pauses() const {
    std::vector<Clock::duration> result;
    for (auto wait : clock_.requested_waits()) {
      if (wait < 60s && wait != kDrainAfterExit) result.push_back(wait);
    }
    return result;
  }

  // Waits (a real 10 s at most) for the run to be in its n-th pause, then
  // lets that pause pass.
  bool pass_pause(std::size_t n) {
    for (int i = 0; i < 1000 && pauses().size() < n; ++i) std::this_thread::sleep_for(10ms);
    if (pauses().size() < n) return false;
    clock_.advance(pauses()[n - 1]);
    return true;
  }

  test::FakeAgents agents_;
  test::FakeClock clock_;
  ProviderRunContext context_;
  CliInvocation invocation_;
};

TEST_F(RetryTest, LockedDatabaseIsRetriedAfterGrowingPauses) {
  agents_.set_behavior(
      {{"fail_times", 3}, {"fail_stderr", "run {n}: database is locked"}, {"stdout", "por fin"}});
  auto result = start();
  for (std::size_t n = 1; n <= 3; ++n) ASSERT_TRUE(pass_pause(n));
  EXPECT_EQ(result.get(), "por fin");
  EXPECT_EQ(pauses(), (std::vector<Clock::duration>{5s, 7s, 9s}));
  EXPECT_EQ(agents_.records().size(), 4u);
}

TEST_F(RetryTest, FourthFailureIsReturnedWithoutAFifthRun) {
  agents_.set_behavior({{"fail_times", 9}, {"fail_stderr", "run {n}: SQLITE_BUSY"}});
  auto result = start();
  for (std::size_t n = 1; n <= 3; ++n) ASSERT_TRUE(pass_pause(n));
  EXPECT_EQ(result.get(),
            std::unexpected(std::string("el proveedor terminó con error: run 4: SQLITE_BUSY")));
  EXPECT_EQ(pauses(), (std::vector<Clock::duration>{5s, 7s, 9s}));
  EXPECT_EQ(agents_.records().size(), 4u);
}

TEST_F(RetryTest, OtherLetterCaseAndOtherErrorsAreNotRetried) {
  for (const char* text : {"Database Is Locked", "sqlite_busy", "disk full"}) {
    SCOPED_TRACE(text);
    agents_.set_behavior({{"fail_times", 9}, {"fail_stderr", text}});
    std::size_t before = agents_.records().size();
    EXPECT_EQ(run_provider(invocation_, "hola", agents_.scratch(), "a", 600, context_),
              std::unexpected("el proveedor terminó con error: " + std::string(text)));
    EXPECT_EQ(agents_.records().size(), before + 1);
  }
  EXPECT_TRUE(pauses().empty());
}

TEST_F(RetryTest, ShutdownDuringAPauseReturnsTheLastError) {
  StopSender shutdown;
  context_.shutdown = shutdown.signal();
  agents_.set_behavior({{"fail_times", 9}, {"fail_stderr", "database is locked"}});
  auto result = start();
  for (int i = 0; i < 1000 && pauses().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(pauses().size(), 1u);
  shutdown.stop();
  EXPECT_EQ(result.get(),
            std::unexpected(std::string("el proveedor terminó con error: database is locked")));
  EXPECT_EQ(agents_.records().size(), 1u);
}

}  // namespace
}  // namespace tw
