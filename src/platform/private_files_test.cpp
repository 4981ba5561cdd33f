#include "platform/private_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
