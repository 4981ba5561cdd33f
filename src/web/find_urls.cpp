/*
 * Collects https links with one regular expression, then trims trailing sentence punctuation from
 * each match, reading invalid UTF-8 through a lossy copy.
 */
#include "web/find_urls.h"

#include "util/regex.h"
#include "util/utf8.h"

namespace tw {

std::vector<std::string> find_urls(std::string_view text) {
  static const Regex url_pattern(R"re(https://[^\s<>()"'\]\[]+)re");
  std::string lossy;
  if (!is_valid_utf8(text)) {
    lossy = utf8_lossy(text);
    // From here `text` views `lossy`, so `lossy` must stay alive until the matches are copied out.
    text = lossy;
  }
  std::vector<std::string> urls;
  for (const auto& match : url_pattern.find_all(text)) {
    std::string_view url = match.group(text, 0);
    while (!url.empty() && std::string_view(".,;:!?").find(url.back()) != std::string_view::npos)
      url.remove_suffix(1);
    urls.emplace_back(url);
  }
  return urls;
}

}  // namespace tw
