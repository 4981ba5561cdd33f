// The local Ollama server: its address, its model list (for detection) and
// one prompt run over "/api/generate".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider/invocation.h"
#include "provider/run_context.h"

namespace tw {

// The default endpoint when "OLLAMA_HOST" is unset.
inline constexpr const char* kDefaultOllamaBase = "http://127.0.0.1:11434";
// The answer of "/api/generate" is read whole up to this size.
inline constexpr std::size_t kMaxOllamaAnswerBytes = 16 * 1024 * 1024;

// "OLLAMA_HOST" as it stands when it is set and valid UTF-8, else the default.
std::string ollama_base_url();

// The base of a run: "http://" is put before a value that does not begin with
// "http" (case-sensitive).
std::string ollama_run_base(std::string_view base);

// The names of the models that `base` + "/api/tags" lists, without embedding
// models, in the server's order; no value when the server cannot be asked or
// its answer is not such a list. Bounded by `timeout`.
std::optional<std::vector<std::string>> ollama_models(
    std::string_view base, std::chrono::milliseconds timeout = std::chrono::seconds(3));

// One prompt through Ollama: the size check, the request and the answer mapping.
std::expected<std::string, std::string> run_ollama(const OllamaInvocation& invocation,
                                                   std::string_view prompt,
                                                   std::uint64_t timeout_secs,
                                                   const ProviderRunContext& context);

}  // namespace tw
