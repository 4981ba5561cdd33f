#include "platform/private_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "support/file_size_limit.h"
#include "support/scratch_folder.h"

namespace tw {
namespace {

mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WritePrivateFile, CreatesAndReplacesWithOwnerOnlyMode) {
  test::ScratchFolder scratch;
  auto path = scratch / "settings.json";
  ASSERT_TRUE(write_private_file(path, "first").has_value());
  EXPECT_EQ(test::read_test_file(path), "first");
  EXPECT_EQ(mode_of(path), 0600u);

  ASSERT_TRUE(write_private_file(path, "second, longer than the first").has_value());
  EXPECT_EQ(test::read_test_file(path), "second, longer than the first");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(names_in(scratch.path()), std::vector<std::string>{"settings.json"});
}

TEST(WritePrivateFile, ReplacesAFileThatOthersCouldRead) {
  test::ScratchFolder scratch;
  auto path = scratch / "settings.json";
  test::write_test_file(path, "old");
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(write_private_file(path, "new").has_value());
  EXPECT_EQ(mode_of(path), 0600u);
}

TEST(WritePrivateFile, AFailedWriteLeavesTheOldFileIntact) {
  test::ScratchFolder scratch;
  auto path = scratch / "settings.json";
  test::write_test_file(path, "old content");
  std::expected<void, std::string> written;
  {
    test::FileSizeLimit limit(4);
    written = write_private_file(path, "new content that does not fit");
  }
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "File too large");
  EXPECT_EQ(test::read_test_file(path), "old content");
  EXPECT_EQ(names_in(scratch.path()), std::vector<std::string>{"settings.json"});
}

TEST(WritePrivateFile, RemovesOnlyItsOwnLeftoverTemporaryFiles) {
  test::ScratchFolder scratch;
  auto path = scratch / "settings.json";
  // What writers killed between their write and their rename left behind.
  test::write_test_file(scratch / ".settings.json.tmp-a1B2c3", "half");
  test::write_test_file(scratch / ".settings.json.tmp-ZZZZZZ", "");
  // Files of other names, and things of the right name that are no such leftover.
  std::vector<std::string> kept = {".other.json.tmp-a1B2c3", "settings.json.tmp-a1B2c3",
                                   ".settings.json.tmp-a1B2c", ".settings.json.tmp-a1B2c34",
                                   ".settings.json.tmp-a1B-c3"};
  for (const auto& name : kept) test::write_test_file(scratch / name, "keep");
  std::filesystem::create_symlink(scratch / "settings.json.tmp-a1B2c3",
                                  scratch / ".settings.json.tmp-link01");
  std::filesystem::create_directory(scratch / ".settings.json.tmp-dir001");
  kept.insert(kept.end(), {".settings.json.tmp-link01", ".settings.json.tmp-dir001"});
  if (::geteuid() == 0) {  // only root can give a file to another user
    test::write_test_file(scratch / ".settings.json.tmp-other1", "theirs");
    ASSERT_EQ(::chown((scratch / ".settings.json.tmp-other1").c_str(), 65534, 65534), 0);
    kept.push_back(".settings.json.tmp-other1");
  }

  ASSERT_TRUE(write_private_file(path, "new").has_value());
  kept.push_back("settings.json");
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(names_in(scratch.path()), kept);
  EXPECT_EQ(test::read_test_file(path), "new");
}

TEST(WritePrivateFile, WritersOfOneFolderNeverRemoveEachOthersTemporaryFile) {
  test::ScratchFolder scratch;
  auto write_many = [&](std::string name) {
    for (int i = 0; i < 40; ++i) {
      auto written = write_private_file(scratch / name, name + std::to_string(i));
      ASSERT_TRUE(written.has_value()) << written.error();
    }
  };
  std::thread a(write_many, "settings.json");
  std::thread b(write_many, "settings.json");
  std::thread c(write_many, "control.json");
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(names_in(scratch.path()), (std::vector<std::string>{"control.json", "settings.json"}));
}

TEST(WritePrivateFile, FailsWithTheSystemTextWhenTheFolderIsMissing) {
  test::ScratchFolder scratch;
  auto written = write_private_file(scratch / "missing" / "settings.json", "x");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "No such file or directory");
}

TEST(CreatePrivateFolders, MakesEveryMissingLevelOwnerOnly) {
  test::ScratchFolder scratch;
  auto deep = scratch / "a" / "b" / "c";
  ASSERT_TRUE(create_private_folders(deep).has_value());
  EXPECT_EQ(mode_of(scratch / "a"), 0700u);
  EXPECT_EQ(mode_of(deep), 0700u);
  EXPECT_TRUE(create_private_folders(deep).has_value());
}

TEST(CreatePrivateFolders, FailsWhenAFileIsInTheWay) {
  test::ScratchFolder scratch;
  test::write_test_file(scratch / "a", "file");
  auto made = create_private_folders(scratch / "a" / "b");
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error(), "Not a directory");
}

TEST(ReadFile, TellsAMissingFileFromOtherFailures) {
  test::ScratchFolder scratch;
  test::write_test_file(scratch / "present", std::string("a\0b", 3));
  auto present = read_file(scratch / "present");
  ASSERT_TRUE(present.has_value());
  EXPECT_EQ(*present, std::string("a\0b", 3));

  auto missing = read_file(scratch / "absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);

  auto folder = read_file(scratch.path());
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), std::errc::is_a_directory);
}

}  // namespace
}  // namespace tw
