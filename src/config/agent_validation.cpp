#include "config/agent_validation.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "config/alias.h"
#include "util/utf8.h"

namespace tw {
namespace {

constexpr std::array<std::string_view, 5> kProviders = {"claude", "codex", "opencode", "ollama",
                                                        "echo"};
constexpr std::array<std::string_view, 3> kModes = {"chat", "attach", "read"};

bool one_of(const auto& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// An existing directory, links followed. A path the system cannot look at
// (no access, a zero byte inside) does not count.
bool is_existing_folder(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::string normalised_id(std::string_view text) {
  return to_lower(trim(text));
}

std::expected<void, std::string> validate_agent(AgentConfig& agent) {
  agent.alias = normalised_id(agent.alias);
  if (!is_valid_alias(agent.alias)) {
    return std::unexpected("El alias admite de 1 a 40 minúsculas, números o guiones.");
  }
  if (!one_of(kProviders, agent.provider)) return std::unexpected("Proveedor no soportado.");
  if (!one_of(kModes, agent.mode)) return std::unexpected("Modo inválido.");
  if (agent.mode != "chat" && agent.folders.empty()) {
    return std::unexpected("Para leer archivos, autoriza al menos una carpeta.");
  }
  for (const auto& folder : agent.folders) {
    if (!is_existing_folder(folder)) return std::unexpected("La carpeta no existe: " + folder);
  }
  agent.conversation = normalised_id(agent.conversation);
  if (!agent.conversation.empty() && !is_valid_alias(agent.conversation)) {
    return std::unexpected("El ID de conversación admite minúsculas, números o guiones.");
  }
  agent.everySecs = std::clamp<std::uint64_t>(agent.everySecs, 2, 120);
  agent.timeoutSecs = std::clamp<std::uint64_t>(agent.timeoutSecs, 10, 900);
  return {};
}

}  // namespace tw
