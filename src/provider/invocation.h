// The prepared way of running one agent's provider, built once when its runner
// starts and only read afterwards: a command line for Claude Code, Codex and
// OpenCode, a model for Ollama, nothing for the test provider "echo".
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "util/regex.h"

namespace tw {

// An error-stream line that ends a run at once with a readable message.
struct FriendlyError {
  std::shared_ptr<const Regex> pattern;  // tested against single lines
  std::string message;
};

struct CliInvocation {
  std::filesystem::path program;
  // Each passed as one argument, in this order; the prompt goes to standard input.
  std::vector<std::string> args;
  // Where the agent leaves its final answer (Codex only).
  std::optional<std::filesystem::path> last_message_file;
  // Standard output is one JSON result object (Claude Code only).
  bool json_output = false;
  // An output matching it is an error report, not an answer (OpenCode only).
  std::shared_ptr<const Regex> error_pattern;
  std::vector<FriendlyError> friendly_errors;
};

struct OllamaInvocation {
  std::string model;
  std::uint32_t context_tokens = 16384;
};

struct EchoInvocation {};

using ProviderInvocation = std::variant<CliInvocation, OllamaInvocation, EchoInvocation>;

}  // namespace tw
