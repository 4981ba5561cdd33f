// Puts the whole test process under the Turkish locale "tr_TR.UTF-8" (built
// into the build folder) for the life of the object. Under it, locale-driven
// case mapping turns "I" into a dotless "ı" and "i" into "İ", so a test can
// show that the program's own case mapping does not follow the locale.
// setlocale is process-wide: no other thread may be at work meanwhile.
#pragma once

#include <optional>
#include <string>

namespace tw::test {

class TurkishLocale {
 public:
  TurkishLocale();
  ~TurkishLocale();
  TurkishLocale(const TurkishLocale&) = delete;
  TurkishLocale& operator=(const TurkishLocale&) = delete;

  // The locale is in force and maps case the Turkish way.
  bool active() const { return active_; }

 private:
  std::string old_locale_;
  std::optional<std::string> old_locpath_;
  bool active_ = false;
};

}  // namespace tw::test
