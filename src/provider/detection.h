// Which agent providers are installed on this computer, for the connect panel
// and the control endpoint. Nothing here fails: what cannot be found is left out.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_state.h"
#include "util/json.h"

namespace tw {

struct DetectedProvider {
  std::string provider;  // "claude", "codex", "opencode" or "ollama"
  std::string label;
  std::string detail;  // the executable's path, or the Ollama model count and address
  std::vector<std::string> models;
};

// {"provider", "label", "detail", "models"} in that order.
ordered_json detected_provider_json(const DetectedProvider& provider);
ordered_json detected_providers_json(const std::vector<DetectedProvider>& providers);

// The installed providers in the order claude, codex, opencode, ollama. Codex
// counts at `codex_bin` when that names a regular file, else on PATH. Ollama
// counts when its server lists a model that is not an embedding model; it is
// asked for 3 seconds at most.
std::vector<DetectedProvider> detect_installed(std::string_view codex_bin);

// The Codex executable of a Codex app installed from an app store. There is
// no such install on Linux, so this finds nothing.
std::optional<std::string> find_store_codex();

// The body of the `detect_providers` command: when no Codex path is configured
// it asks `store_probe` for one and stores and saves what it finds (a failed
// save is ignored), then answers detect_installed with the configured path.
std::vector<DetectedProvider> detect_providers(
    AppState& state,
    const std::function<std::optional<std::string>()>& store_probe = find_store_codex);

}  // namespace tw
