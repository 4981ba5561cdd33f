// The URL opener of the page-test harness: it opens nothing and keeps every
// address the core asked it to open, for the tests to read.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/url_opener.h"

namespace tw::test {

class RecordingOpener final : public UrlOpener {
 public:
  bool open_url(const std::string& url) override;
  std::vector<std::string> calls() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace tw::test
