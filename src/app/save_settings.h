// The settings form's save: the service's address and the Codex path.
#pragma once

#include <expected>
#include <string>

#include "config/app_state.h"

namespace tw {

// Checks `server` as a bus client would take it (nothing changes when it is
// refused), then stores it trimmed and without trailing "/", and `codex_bin`
// trimmed. Moving to another server forgets the linked account and deletes
// its device token. The settings file is then written; when that fails the
// error is the system's text and memory has changed already.
std::expected<void, std::string> save_settings(AppState& state, const std::string& server,
                                               const std::string& codex_bin);

}  // namespace tw
