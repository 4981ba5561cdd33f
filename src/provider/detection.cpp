#include "provider/detection.h"

#include <sys/stat.h>

#include <mutex>

#include "config/settings_file.h"
#include "provider/find_on_path.h"
#include "provider/ollama.h"
#include "util/utf8.h"

namespace tw {

namespace {

bool is_regular_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::optional<std::string> on_path(std::string_view name) {
  if (auto found = find_on_path(name)) return utf8_lossy(found->string());
  return std::nullopt;
}

}  // namespace

ordered_json detected_provider_json(const DetectedProvider& provider) {
  ordered_json object = ordered_json::object();
  object["provider"] = provider.provider;
  object["label"] = provider.label;
  object["detail"] = provider.detail;
  object["models"] = provider.models;
  return object;
}

ordered_json detected_providers_json(const std::vector<DetectedProvider>& providers) {
  ordered_json list = ordered_json::array();
  for (const DetectedProvider& provider : providers)
    list.push_back(detected_provider_json(provider));
  return list;
}

std::vector<DetectedProvider> detect_installed(std::string_view codex_bin) {
  std::vector<DetectedProvider> found;
  if (auto claude = on_path("claude")) {
    found.push_back({"claude", "Claude Code", *claude, {"haiku", "sonnet", "opus"}});
  }
  std::optional<std::string> codex;
  if (!codex_bin.empty() && is_regular_file(std::string(codex_bin))) {
    codex = std::string(codex_bin);
  } else {
    codex = on_path("codex");
  }
  if (codex) found.push_back({"codex", "Codex", *codex, {}});
  if (auto opencode = on_path("opencode")) {
    found.push_back({"opencode", "OpenCode", *opencode, {}});
  }
  const std::string base = ollama_base_url();
  if (auto models = ollama_models(base); models && !models->empty()) {
    found.push_back({"ollama", "Ollama (local)",
                     std::to_string(models->size()) + " modelo(s) en " + base, *models});
  }
  return found;
}

std::optional<std::string> find_store_codex() {
  return std::nullopt;
}

std::vector<DetectedProvider> detect_providers(
    AppState& state, const std::function<std::optional<std::string>()>& store_probe) {
  std::string codex_bin;
  {
    std::lock_guard lock(state.config_mutex);
    codex_bin = state.config.codexBin;
  }
  if (codex_bin.empty()) {
    std::optional<std::string> store_path;
    try {
      store_path = store_probe();
    } catch (...) {
      store_path.reset();
    }
    if (store_path) {
      codex_bin = *store_path;
      {
        std::lock_guard lock(state.config_mutex);
        state.config.codexBin = codex_bin;
      }
      // The answer is the list of providers, not the settings: the window
      // is told that they changed.
      (void)save_config(state, SaveOrigin::elsewhere);
    }
  }
  return detect_installed(codex_bin);
}

}  // namespace tw
