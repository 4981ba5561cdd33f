/*
 * Turns the string from the platform's PATH search into a filesystem path.
 */
#include "provider/find_on_path.h"

#include "platform/process.h"

namespace tw {

std::optional<std::filesystem::path> find_on_path(std::string_view name) {
  if (auto found = search_path(name)) return std::filesystem::path(*found);
  return std::nullopt;
}

}  // namespace tw
