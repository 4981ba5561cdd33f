// Opens an address in the user's default browser. The desktop host supplies
// the real one; tests record the calls.
#pragma once

#include <string>

namespace tw {

struct UrlOpener {
  virtual ~UrlOpener() = default;
  // Asks the browser to open `url`; returns whether that worked.
  virtual bool open_url(const std::string& url) = 0;
};

}  // namespace tw
