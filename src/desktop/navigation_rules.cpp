#include "desktop/navigation_rules.h"

#include "util/text.h"

namespace tw {

bool is_app_origin(std::string_view uri) {
  const std::size_t colon = uri.find(':');
  if (colon == std::string_view::npos || !ascii_iequals(uri.substr(0, colon), kAppScheme)) {
    return false;
  }
  std::string_view rest = uri.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  // The authority ends at the first of "/", "?" or "#".
  const std::size_t end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  return ascii_iequals(authority, kAppHost);
}

bool navigation_allowed(std::string_view uri) {
  return uri == "about:blank" || is_app_origin(uri);
}

}  // namespace tw
