/*
 * Runs a prepared invocation and retries it only when a run failed on a locked database. run_once
 * picks the path by variant: echo builds a fixed reply from the alias and prompt, Ollama goes to
 * run_ollama, and every other invocation to run_cli. run_provider turns any thrown std::exception
 * into error text, stops on success, at kMaxProviderRuns or on any other error, and otherwise
 * waits 2 × run + 3 seconds on the context clock before the next try.
 */
#include "provider/run_provider.h"

#include <chrono>
#include <exception>
#include <type_traits>

#include "provider/cli_run.h"
#include "provider/ollama.h"

namespace tw {

namespace {

std::expected<std::string, std::string> run_once(const ProviderInvocation& invocation,
                                                 std::string_view prompt,
                                                 const std::filesystem::path& work_dir,
                                                 std::string_view alias, std::uint64_t timeout_secs,
                                                 const ProviderRunContext& context) {
  return std::visit(
      [&](const auto& variant) -> std::expected<std::string, std::string> {
        using T = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<T, EchoInvocation>) {
          // The number shown is prompt.size(), so a two-byte character such as "ñ" counts twice.
          return "[eco de " + std::string(alias) + "] recibí la instrucción (" +
                 std::to_string(prompt.size()) + " caracteres de contexto).";
        } else if constexpr (std::is_same_v<T, OllamaInvocation>) {
          return run_ollama(variant, prompt, timeout_secs, context);
        } else {
          return run_cli(variant, prompt, work_dir, timeout_secs, context);
        }
      },
      invocation);
}

bool is_locked_database(const std::string& error) {
  // A case-sensitive search anywhere in the error text, such as "Ollama: database is locked".
  return error.find("database is locked") != std::string::npos ||
         error.find("SQLITE_BUSY") != std::string::npos;
}

}  // namespace

std::expected<std::string, std::string> run_provider(const ProviderInvocation& invocation,
                                                     std::string_view prompt,
                                                     const std::filesystem::path& work_dir,
                                                     std::string_view alias,
                                                     std::uint64_t timeout_secs,
                                                     const ProviderRunContext& context) {
  for (int run = 1;; ++run) {
    std::expected<std::string, std::string> result;
    try {
      result = run_once(invocation, prompt, work_dir, alias, timeout_secs, context);
    } catch (const std::exception& e) {
      result = std::unexpected(std::string(e.what()));
    }
    // Order matters: a success or the last allowed run returns before the error text is looked at.
    if (result || run >= kMaxProviderRuns || !is_locked_database(result.error())) return result;
    // The pause ends early only for the program's shutdown, with this error.
    if (context.clock->wait_for(context.shutdown, std::chrono::seconds(2 * run + 3))) {
      return result;
    }
  }
}

}  // namespace tw
