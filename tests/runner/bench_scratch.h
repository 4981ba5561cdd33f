// A throw-away folder for an agent benchmark's settings file, with the
// runtime folder (XDG_RUNTIME_DIR) where the agents make their scratch
// folders; removed at the end.
#pragma once

#include <filesystem>

namespace tw::bench {

class BenchScratch {
 public:
  BenchScratch();
  ~BenchScratch();
  BenchScratch(const BenchScratch&) = delete;
  BenchScratch& operator=(const BenchScratch&) = delete;

  std::filesystem::path settings_file() const { return path_ / "tamberlowick.json"; }

 private:
  std::filesystem::path path_;
};

}  // namespace tw::bench
