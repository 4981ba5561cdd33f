/*
 * Checks the folder choice case by case through the pure app_data_dir_for. It then runs
 * app_data_dir with XDG_CONFIG_HOME pointed into a scratch folder. There it checks that the folder
 * and its missing parent come out with mode 0700 and that a second call still succeeds. A plain
 * file in the way must give an error that carries the system's reason.
 */
#include "platform/app_data_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "support/scratch_folder.h"

namespace tw {
namespace {

struct FolderCase {
  const char* name;
  std::optional<std::string_view> xdg_config_home;
  std::optional<std::string_view> home;
  std::optional<std::string_view> account_home;
  std::optional<std::string> expected;  // nothing: an error
};

// The first case sets all three sources, so XDG_CONFIG_HOME must win over both homes. The account
// home is passed but ignored whenever HOME is usable.
TEST(AppDataDir, FollowsTheXdgRules) {
  const FolderCase cases[] = {
      {"xdg config home wins", "/cfg", "/home/u", "/acct", "/cfg/app.tamberlowick.desktop"},
      {"empty xdg falls back to home", "", "/home/u", std::nullopt,
       "/home/u/.config/app.tamberlowick.desktop"},
      {"relative xdg is ignored", "relative/cfg", "/home/u", std::nullopt,
       "/home/u/.config/app.tamberlowick.desktop"},
      {"unset xdg uses home", std::nullopt, "/home/u", std::nullopt,
       "/home/u/.config/app.tamberlowick.desktop"},
      {"no home uses the account's home", std::nullopt, std::nullopt, "/acct",
       "/acct/.config/app.tamberlowick.desktop"},
      {"empty home uses the account's home", std::nullopt, "", "/acct",
       "/acct/.config/app.tamberlowick.desktop"},
      {"nothing known fails", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto folder = app_data_dir_for(c.xdg_config_home, c.home, c.account_home);
    if (c.expected) {
      ASSERT_TRUE(folder.has_value()) << folder.error();
      EXPECT_EQ(folder->string(), *c.expected);
    } else {
      ASSERT_FALSE(folder.has_value());
      // A failure must carry a message, not just lack a path.
      EXPECT_FALSE(folder.error().empty());
    }
  }
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  // The old value is copied into a string before setenv, since the text getenv pointed to may not
  // survive the change.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // Unsets the variable when it was unset before, so no test leaves it set for the next one.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  // Keeps the permission, set-id and sticky bits and drops the file-type bits, so the result
  // compares directly with 0700.
  return info.st_mode & 07777;
}

TEST(AppDataDir, CreatesThePrivateFolder) {
  test::ScratchFolder scratch;
  ScopedEnv xdg("XDG_CONFIG_HOME", (scratch / "config").string());
  auto folder = app_data_dir();
  ASSERT_TRUE(folder.has_value()) << folder.error();
  EXPECT_EQ(*folder, scratch / "config" / "app.tamberlowick.desktop");
  EXPECT_TRUE(std::filesystem::is_directory(*folder));
  EXPECT_EQ(mode_of(*folder), 0700u);
  // The missing parent "config" is created too, with the same private mode.
  EXPECT_EQ(mode_of(scratch / "config"), 0700u);
  // A second call finds it there.
  EXPECT_TRUE(app_data_dir().has_value());
}

TEST(AppDataDir, FailsWhenAFileIsInTheWay) {
  test::ScratchFolder scratch;
  // A regular file stands where the parent folder should be, so creating the folder under it must
  // fail.
  test::write_test_file(scratch / "config", "not a folder");
  ScopedEnv xdg("XDG_CONFIG_HOME", (scratch / "config").string());
  auto folder = app_data_dir();
  ASSERT_FALSE(folder.has_value());
  // The message must include the system's reason text for the failure.
  EXPECT_NE(folder.error().find("Not a directory"), std::string::npos) << folder.error();
}

}  // namespace
}  // namespace tw
