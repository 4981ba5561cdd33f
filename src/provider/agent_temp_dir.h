// Per-agent scratch folders. They live in a private folder of this user, never
// in the shared /tmp: another local user must not be able to plant the file
// whose content would be posted as the agent's answer.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tw {

// The private folder that holds every agent's scratch folder:
// "$XDG_RUNTIME_DIR/app.tamberlowick.desktop" when that variable names an
// absolute folder, else "$XDG_CACHE_HOME" (or "~/.cache") with the same name.
// Empty when neither can be found.
std::filesystem::path agent_temp_root();

// The agent's scratch folder, "tamberlowick-" followed by its alias inside
// agent_temp_root(), created with its missing parents (mode 0700). A failure
// to create it is not reported here; check_private_folder() tells. Empty when
// there is no private root or the alias holds a "/".
std::filesystem::path agent_temp_dir(std::string_view alias);

// Whether `folder` and its parent (the private root) are folders of this
// user, not links, that nobody else may enter. The error is the sentence shown
// to the user.
std::expected<void, std::string> check_private_folder(const std::filesystem::path& folder);

}  // namespace tw
