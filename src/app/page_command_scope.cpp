#include "app/page_command_scope.h"

namespace tw {
namespace {

thread_local bool page_command = false;

}  // namespace

PageCommandScope::PageCommandScope() : outer_(page_command) {
  page_command = true;
}

PageCommandScope::~PageCommandScope() {
  page_command = outer_;
}

bool in_page_command() {
  return page_command;
}

}  // namespace tw
