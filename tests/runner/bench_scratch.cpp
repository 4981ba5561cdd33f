#include "runner/bench_scratch.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tw::bench {

BenchScratch::BenchScratch()
    : path_(std::filesystem::temp_directory_path() /
            ("tamberlowick-bench-" + std::to_string(getpid()))) {
  std::filesystem::create_directories(path_ / "runtime");
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
  std::filesystem::permissions(path_ / "runtime", std::filesystem::perms::owner_all);
  setenv("XDG_RUNTIME_DIR", (path_ / "runtime").c_str(), 1);
}

BenchScratch::~BenchScratch() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace tw::bench
