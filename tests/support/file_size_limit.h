// Makes every write of this process beyond a size fail with EFBIG ("File too
// large"), even for root, while it lives: a real way to make a file write fail.
#pragma once

#include <sys/resource.h>

namespace tw::test {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes);
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit();

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

}  // namespace tw::test
