#include "desktop/exit_sequence.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <string>
#include <vector>

#include "support/fake_registry.h"
#include "support/scratch_folder.h"

namespace tw {
namespace {

using test::FakeRegistry;
using test::ScratchFolder;

std::string descriptor_of(long pid) {
  return "{\"pid\":" + std::to_string(pid) + ",\"port\":41234,\"token\":\"" +
         std::string(48, 'a') + "\"}";
}

TEST(RemoveDescriptorIfOurs, DeletesOnlyTheDescriptorOfThisProcess) {
  struct Case {
    const char* name;
    std::string content;
    bool removed;
  };
  const long me = ::getpid();
  const Case cases[] = {
      {"ours", descriptor_of(me), true},
      {"another process's", descriptor_of(me + 1), false},
      {"not JSON", "garbage", false},
      {"pid as text", "{\"pid\":\"" + std::to_string(me) + "\"}", false},
  };
  for (const Case& c : cases) {
    ScratchFolder folder;
    const auto path = folder / "control.json";
    test::write_test_file(path, c.content);
    remove_descriptor_if_ours(path, me);
    EXPECT_EQ(!std::filesystem::exists(path), c.removed) << c.name;
  }
}

TEST(RemoveDescriptorIfOurs, AMissingDescriptorOrUnknownFolderIsFine) {
  ScratchFolder folder;
  remove_descriptor_if_ours(folder / "control.json", ::getpid());
  remove_descriptor_if_ours({}, ::getpid());
  EXPECT_FALSE(std::filesystem::exists(folder / "control.json"));
}

TEST(RunWithLimit, TellsWhetherTheWorkEndedInTime) {
  EXPECT_TRUE(run_with_limit([] {}, std::chrono::seconds(10)));

  // A late worker is left running; the caller goes on after the limit.
  auto gate = std::make_shared<std::atomic<bool>>(false);
  EXPECT_FALSE(run_with_limit(
      [gate] {
        while (!gate->load()) std::this_thread::yield();
      },
      std::chrono::milliseconds(1)));
  gate->store(true);
}

struct ExitFixture : ::testing::Test {
  ScratchFolder folder;
  FakeRegistry registry;
  StopSender shutdown;
  std::vector<std::string> server_joins;
  std::mutex server_mutex;

  ExitParts parts(bool with_server = true) {
    ExitParts p{registry, shutdown, folder / "control.json", {}, ::getpid()};
    if (with_server) {
      p.join_server = [this] {
        std::lock_guard lock(server_mutex);
        // The server's waits end by the shutdown token, so it must have fired.
        server_joins.push_back(shutdown.signal().stop_requested() ? "after shutdown"
                                                                   : "before shutdown");
      };
    }
    return p;
  }
};

TEST_F(ExitFixture, CloseDeletesOurDescriptorAndStopsEveryRunnerOnceWithoutWaiting) {
  test::write_test_file(folder / "control.json", descriptor_of(::getpid()));
  {
    ExitSequence exit(parts());
    EXPECT_TRUE(exit.close_requested());
    EXPECT_FALSE(std::filesystem::exists(folder / "control.json"));
    // A signal after the window close (or the reverse) changes nothing more.
    EXPECT_FALSE(exit.close_requested());
    EXPECT_FALSE(shutdown.signal().stop_requested());
  }  // joins the stopping thread
  EXPECT_EQ(registry.call_names(), std::vector<std::string>{"stop_all"});
}

TEST_F(ExitFixture, CloseLeavesAnotherProcesssDescriptor) {
  test::write_test_file(folder / "control.json", descriptor_of(::getpid() + 1));
  ExitSequence exit(parts());
  exit.close_requested();
  exit.finish();
  EXPECT_TRUE(std::filesystem::exists(folder / "control.json"));
}

TEST_F(ExitFixture, FinishWaitsForRunnersThenFiresShutdownThenJoins) {
  {
    ExitSequence exit(parts());
    exit.close_requested();
    exit.finish();
    exit.finish();
  }
  auto calls = registry.call_names();
  // stop_all runs on a thread of its own, so it may land anywhere in the list.
  ASSERT_EQ(std::erase(calls, "stop_all"), 1u);
  EXPECT_EQ(calls, (std::vector<std::string>{"wait_all_ended", "join_all"}));
  EXPECT_TRUE(shutdown.signal().stop_requested());
  std::lock_guard lock(server_mutex);
  EXPECT_EQ(server_joins, std::vector<std::string>{"after shutdown"});
}

TEST_F(ExitFixture, FinishWithoutACloseStillStopsEverything) {
  // The loop can end without a close (the application quit otherwise).
  test::write_test_file(folder / "control.json", descriptor_of(::getpid()));
  {
    ExitSequence exit(parts(false));
    exit.finish();
  }
  EXPECT_FALSE(std::filesystem::exists(folder / "control.json"));
  EXPECT_TRUE(shutdown.signal().stop_requested());
  EXPECT_EQ(registry.call_names().size(), 3u);
}

}  // namespace
}  // namespace tw
