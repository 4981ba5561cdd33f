// Whether the running thread is carrying out one of the page's own commands.
// A settings change such a command makes reaches the page in the command's
// answer; the page is told only of the others ("config-changed"), since a
// word about its own change would have it read the settings again in the
// middle of its own steps (a save, then a start), where a read that lands
// late undoes what the start's answer said.
#pragma once

namespace tw {

class PageCommandScope {
 public:
  PageCommandScope();
  ~PageCommandScope();
  PageCommandScope(const PageCommandScope&) = delete;
  PageCommandScope& operator=(const PageCommandScope&) = delete;

 private:
  bool outer_;
};

// True on a thread inside a PageCommandScope.
bool in_page_command();

}  // namespace tw
