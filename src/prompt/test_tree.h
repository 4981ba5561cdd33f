// Test helper: a private temporary folder tree, removed when the test ends.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace tw::test {

class TestTree {
 public:
  TestTree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tw-prompt-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    // Canonical so that expectations about canonical paths hold (/tmp may be a link).
    root_ = std::filesystem::canonical(pattern);
  }
  TestTree(const TestTree&) = delete;
  TestTree& operator=(const TestTree&) = delete;
  ~TestTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  const std::filesystem::path& root() const { return root_; }
  std::string path(std::string_view relative) const { return (root_ / relative).string(); }

  // Writes `content` to `relative`, creating the folders on the way.
  void write(std::string_view relative, std::string_view content) const {
    std::filesystem::path file = root_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) ADD_FAILURE() << "cannot write " << file;
  }

  void mkdir(std::string_view relative) const {
    std::filesystem::create_directories(root_ / relative);
  }

  // A symbolic link at `relative` whose target is written as given.
  void link(std::string_view relative, std::string_view target) const {
    std::filesystem::path at = root_ / relative;
    std::filesystem::create_directories(at.parent_path());
    std::filesystem::create_symlink(std::filesystem::path(target), at);
  }

  void fifo(std::string_view relative) const {
    std::filesystem::path at = root_ / relative;
    std::filesystem::create_directories(at.parent_path());
    if (::mkfifo(at.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo failed";
  }

  // A file of `size` NUL bytes without writing them (sparse).
  void sized(std::string_view relative, std::uintmax_t size) const {
    write(relative, "");
    std::filesystem::resize_file(root_ / relative, size);
  }

 private:
  std::filesystem::path root_;
};

}  // namespace tw::test
