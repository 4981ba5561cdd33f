#include "config/computer_label.h"

#include "platform/host_name.h"
#include "platform/platform_name.h"
#include "util/utf8.h"

namespace tw {

std::string computer_label_from(std::optional<std::string_view> name) {
  std::string kept;
  if (name && is_valid_utf8(*name)) {
    // Bytes of multi-byte characters are all >= 0x80, so none is ever kept.
    for (char c : *name) {
      bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     c == '.' || c == '_' || c == '-';
      if (!allowed) continue;
      kept += c;
      if (kept.size() == 30) break;
    }
  }
  if (kept.empty()) kept = kPlatformName;
  return "PC " + kept;
}

std::string computer_label() {
  auto name = host_name();
  if (!name) return computer_label_from(std::nullopt);
  return computer_label_from(std::string_view(*name));
}

}  // namespace tw
