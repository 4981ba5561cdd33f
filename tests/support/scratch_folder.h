// A fresh private folder for one test, removed with everything in it when the
// test ends, so tests can run in parallel without sharing files.
#pragma once

#include <filesystem>
#include <string_view>

namespace tw::test {

class ScratchFolder {
 public:
  ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder();

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes `bytes` as the whole file at `path` (test set-up only).
void write_test_file(const std::filesystem::path& path, std::string_view bytes);
// The whole file at `path`; fails the test when it cannot be read.
std::string read_test_file(const std::filesystem::path& path);

}  // namespace tw::test
