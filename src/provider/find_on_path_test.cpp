/*
 * Checks find_on_path against scratch folders that each hold one kind of "tool": executables, a
 * non-executable file, a folder, good and dangling symlinks, and names with extensions, with PATH
 * set for each case.
 */
#include "provider/find_on_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/scratch_folder.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

class FindOnPathTest : public ::testing::Test {
 protected:
  FindOnPathTest() {
    if (const char* path = std::getenv("PATH")) old_path_ = path;
    for (const char* folder : {"exec", "exec2", "plain", "dir", "link", "dangling", "rel", "ext"}) {
      fs::create_directories(scratch_ / folder);
    }
    make_executable(scratch_ / "exec" / "tool");
    make_executable(scratch_ / "exec2" / "tool");
    test::write_test_file(scratch_ / "plain" / "tool", "#!/bin/sh\n");
    ::chmod((scratch_ / "plain" / "tool").c_str(), 0644);
    fs::create_directories(scratch_ / "dir" / "tool");
    fs::create_symlink(scratch_ / "exec" / "tool", scratch_ / "link" / "tool");
    fs::create_symlink(scratch_ / "missing", scratch_ / "dangling" / "tool");
    make_executable(scratch_ / "rel" / "tool");
    make_executable(scratch_ / "ext" / "tool.exe");
    make_executable(scratch_ / "ext" / "tool.cmd");
  }
  ~FindOnPathTest() override {
    if (old_path_) ::setenv("PATH", old_path_->c_str(), 1);
  }

  static void make_executable(const fs::path& file) {
    test::write_test_file(file, "#!/bin/sh\n");
    ::chmod(file.c_str(), 0755);
  }

  std::string folder(const char* name) const { return (scratch_ / name).string(); }

  test::ScratchFolder scratch_;
  std::optional<std::string> old_path_;
};

TEST_F(FindOnPathTest, SearchTable) {
  struct Case {
    std::string path;
    std::optional<fs::path> expected;
  };
  // Only executable regular files match: plain, dir and dangling are passed over in favour of
  // exec2, a symlink is returned as the link's own path, and extensions are never tried. Empty
  // entries, as in ":::", are skipped.
  const Case cases[] = {
      {"", std::nullopt},
      {":::", std::nullopt},
      {folder("exec"), scratch_ / "exec" / "tool"},
      {folder("exec2") + ":" + folder("exec"), scratch_ / "exec2" / "tool"},
      {"::" + folder("exec") + ":", scratch_ / "exec" / "tool"},
      {folder("plain") + ":" + folder("exec2"), scratch_ / "exec2" / "tool"},
      {folder("dir") + ":" + folder("exec2"), scratch_ / "exec2" / "tool"},
      {folder("dangling") + ":" + folder("exec2"), scratch_ / "exec2" / "tool"},
      {folder("link") + ":" + folder("exec2"), scratch_ / "link" / "tool"},
      {folder("ext"), std::nullopt},
      {folder("plain"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("PATH=" + c.path);
    ::setenv("PATH", c.path.c_str(), 1);
    EXPECT_EQ(find_on_path("tool"), c.expected);
  }
}

TEST_F(FindOnPathTest, RelativeEntriesAndTheCurrentFolderAreNeverSearched) {
  auto old_cwd = fs::current_path();
  fs::current_path(scratch_.path());
  ::setenv("PATH", ("rel:.:" + folder("exec")).c_str(), 1);
  auto found = find_on_path("tool");
  fs::current_path(scratch_ / "rel");
  ::setenv("PATH", "", 1);
  auto from_empty = find_on_path("tool");
  fs::current_path(old_cwd);
  EXPECT_EQ(found, scratch_ / "exec" / "tool");
  EXPECT_EQ(from_empty, std::nullopt);
}

TEST_F(FindOnPathTest, UnsetPathFindsNothing) {
  ::unsetenv("PATH");
  // sh sits in the usual system folders, so getting no result here shows that no default folder
  // list is searched when PATH is unset.
  EXPECT_EQ(find_on_path("sh"), std::nullopt);
}

}  // namespace
}  // namespace tw
