// The search for an executable on PATH shared by invocation and detection.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tw {

// The first executable regular file called exactly `name` in the folders of
// PATH, in their order. PATH is split at ":"; an empty or relative entry is
// skipped, so the current folder is never searched by accident. None when PATH
// is unset or no folder has it.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

}  // namespace tw
