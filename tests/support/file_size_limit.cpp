#include "support/file_size_limit.h"

#include <csignal>

namespace tw::test {

FileSizeLimit::FileSizeLimit(rlim_t bytes) {
  // Without this the write would end the process with SIGXFSZ instead of failing.
  old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
  ::getrlimit(RLIMIT_FSIZE, &old_);
  rlimit limited = old_;
  limited.rlim_cur = bytes;
  ::setrlimit(RLIMIT_FSIZE, &limited);
}

FileSizeLimit::~FileSizeLimit() {
  ::setrlimit(RLIMIT_FSIZE, &old_);
  std::signal(SIGXFSZ, old_handler_);
}

}  // namespace tw::test
