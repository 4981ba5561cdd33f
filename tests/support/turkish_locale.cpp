#include "support/turkish_locale.h"

#include <clocale>
#include <cstdlib>
#include <cwctype>

namespace tw::test {

TurkishLocale::TurkishLocale() : old_locale_(std::setlocale(LC_ALL, nullptr)) {
  if (const char* old = std::getenv("LOCPATH")) old_locpath_ = old;
  // glibc reads LOCPATH on every setlocale call, so the locale built into the
  // build folder is found without installing it on the machine.
  ::setenv("LOCPATH", TAMBERLOWICK_TEST_LOCALE_DIR, 1);
  active_ = std::setlocale(LC_ALL, "tr_TR.UTF-8") != nullptr && std::towlower(L'I') == L'\u0131';
}

TurkishLocale::~TurkishLocale() {
  std::setlocale(LC_ALL, old_locale_.c_str());
  if (old_locpath_) {
    ::setenv("LOCPATH", old_locpath_->c_str(), 1);
  } else {
    ::unsetenv("LOCPATH");
  }
}

}  // namespace tw::test
