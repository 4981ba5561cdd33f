// Turns an agent's settings into the prepared run of its provider and the
// folder its command-line agent works in. Nothing is started here.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "config/settings.h"
#include "provider/invocation.h"

namespace tw {

// The model Ollama agents get when none is set, and the context they ask for.
inline constexpr const char* kDefaultOllamaModel = "qwen3:4b-instruct";
inline constexpr std::uint32_t kOllamaContextTokens = 16384;

// The invocation for `agent`, or the error its runner reports as its start
// failure. `codex_bin` is the configured Codex path (empty: look on PATH);
// `temp_dir` is the agent's scratch folder (agent_temp_dir), which a
// command-line agent may only use when it is private to this user.
std::expected<ProviderInvocation, std::string> prepare_invocation(
    const AgentConfig& agent, std::string_view codex_bin, const std::filesystem::path& temp_dir);

// Where a command-line agent runs: the first authorised folder in mode "read",
// the scratch folder otherwise. Mode "read" without a folder (only possible
// in a settings file edited by hand) is an error.
std::expected<std::filesystem::path, std::string> work_dir(const AgentConfig& agent,
                                                           const std::filesystem::path& temp_dir);

}  // namespace tw
