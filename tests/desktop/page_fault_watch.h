// A test-only watch over every frame of the real window: a user script that
// reports console errors, page errors, failed loads, unhandled rejections and
// content-security-policy violations to the test through a message channel of
// its own. The pages themselves are left as they are served.
#pragma once

#include <string>
#include <vector>

#include <webkit2/webkit2.h>

namespace tw::test {

struct PageFault {
  std::string kind;  // "console-error", "page-error", "load-error", "rejection", "policy"
  std::string text;
  std::string page;  // the address of the frame it came from
};

class PageFaultWatch {
 public:
  // Installs the script into every frame of the pages `content` serves from
  // the next load on.
  explicit PageFaultWatch(WebKitUserContentManager* content);
  PageFaultWatch(const PageFaultWatch&) = delete;
  PageFaultWatch& operator=(const PageFaultWatch&) = delete;
  ~PageFaultWatch();

  const std::vector<PageFault>& faults() const { return faults_; }
  // The frames (their addresses) where the watch started, in order.
  const std::vector<std::string>& watched() const { return watched_; }
  void clear();

 private:
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);

  WebKitUserContentManager* content_;
  gulong handler_ = 0;
  std::vector<PageFault> faults_;
  std::vector<std::string> watched_;
};

}  // namespace tw::test
