// Test helper: builds files, links and pipes inside a scratch folder that is
// removed when the test ends.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/scratch_folder.h"

namespace tw::test {

class TestTree {
 public:
  // Canonical so that expectations about canonical paths hold (the temporary
  // folder may itself be reached through a link).
  TestTree() : root_(std::filesystem::canonical(scratch_.path())) {}

  std::string path(std::string_view relative) const { return (root_ / relative).string(); }

  // Writes `content` to `relative`, creating the folders on the way.
  void write(std::string_view relative, std::string_view content) const {
    std::filesystem::create_directories((root_ / relative).parent_path());
    write_test_file(root_ / relative, content);
  }

  void mkdir(std::string_view relative) const {
    std::filesystem::create_directories(root_ / relative);
  }

  // A symbolic link at `relative` whose target is written as given.
  void link(std::string_view relative, std::string_view target) const {
    std::filesystem::create_directories((root_ / relative).parent_path());
    std::filesystem::create_symlink(std::filesystem::path(target), root_ / relative);
  }

  void fifo(std::string_view relative) const {
    std::filesystem::create_directories((root_ / relative).parent_path());
    if (::mkfifo((root_ / relative).c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo failed";
  }

  // A file of `size` NUL bytes, made without writing them.
  void sized(std::string_view relative, std::uintmax_t size) const {
    write(relative, "");
    std::filesystem::resize_file(root_ / relative, size);
  }

 private:
  ScratchFolder scratch_;
  std::filesystem::path root_;
};

}  // namespace tw::test
