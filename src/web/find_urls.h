// The https links cited in a message text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tw {

// Every "https://..." link in `text`, in text order, repeats kept. Only the
// lower-case scheme counts; a link ends before white space or any of
// < > ( ) " ' [ ] and loses trailing sentence punctuation (. , ; : ! ?).
std::vector<std::string> find_urls(std::string_view text);

}  // namespace tw
