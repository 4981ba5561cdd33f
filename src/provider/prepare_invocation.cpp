/*
 * Maps an agent's provider name, compared exactly with no trimming or case folding, to the
 * invocation variant its runner executes. Echo and Ollama need nothing outside the program and are
 * returned at once; codex, claude and opencode are command-line programs found on PATH (codex may
 * also use a configured path), each with a fixed argument list. A command-line invocation is
 * returned only after check_private_folder accepts the scratch folder. work_dir separately picks
 * the folder such an agent runs in.
 */
#include "provider/prepare_invocation.h"

#include <memory>
#include <optional>

#include "provider/agent_temp_dir.h"
#include "provider/find_on_path.h"
#include "util/utf8.h"

namespace tw {

namespace {

// The one message for every command-line program that cannot be found.
std::string not_found(std::string_view name) {
  return "No encuentro «" + std::string(name) + "» en esta PC. Instálalo o revisa el PATH.";
}

std::expected<std::filesystem::path, std::string> program_on_path(std::string_view name) {
  if (auto found = find_on_path(name)) return *found;
  return std::unexpected(not_found(name));
}

// A configured path is trimmed and then used as it stands, with no check that it exists; only an
// empty or all-blank value falls back to a PATH search. The answer file sits in the scratch folder
// and is passed as text through utf8_lossy, and "-" always comes last, after the optional model.
std::expected<ProviderInvocation, std::string> codex(std::string_view model,
                                                     std::string_view codex_bin,
                                                     const std::filesystem::path& temp_dir) {
  CliInvocation invocation;
  std::string_view configured = trim(codex_bin);
  if (!configured.empty()) {
    invocation.program = std::filesystem::path(std::string(configured));
  } else {
    auto found = program_on_path("codex");
    if (!found) return std::unexpected(found.error());
    invocation.program = *found;
  }
  invocation.last_message_file = temp_dir / "ultima-respuesta.txt";
  invocation.args = {"exec",
                     "--sandbox",
                     "read-only",
                     "--skip-git-repo-check",
                     "--color",
                     "never",
                     "--output-last-message",
                     utf8_lossy(invocation.last_message_file->string())};
  if (!model.empty()) {
    invocation.args.push_back("-m");
    invocation.args.push_back(std::string(model));
  }
  invocation.args.push_back("-");
  return invocation;
}

std::expected<ProviderInvocation, std::string> claude(const AgentConfig& agent,
                                                      std::string_view model) {
  // Only the exact text "read" counts, so "READ" gets the no-tools command line.
  const bool read = agent.mode == "read";
  CliInvocation invocation;
  // The empty text is an argument of its own: no tools at all.
  invocation.args = {"-p",
                     "--tools",
                     read ? "Read,Grep,Glob" : "",
                     "--output-format",
                     "json",
                     "--no-session-persistence"};
  if (!model.empty()) {
    invocation.args.push_back("--model");
    invocation.args.push_back(std::string(model));
  }
  // Folders are added only in read mode; in any other mode they are left out even when set.
  if (read) {
    for (const std::string& folder : agent.folders) {
      invocation.args.push_back("--add-dir");
      invocation.args.push_back(folder);
    }
  }
  auto found = program_on_path("claude");
  if (!found) return std::unexpected(found.error());
  invocation.program = *found;
  // Claude is the one command-line agent whose output is read as JSON.
  invocation.json_output = true;
  return invocation;
}

std::expected<ProviderInvocation, std::string> opencode(std::string_view model) {
  // A model with a slash is used as given, a plain one gets "opencode/" before it (" grok "
  // trimmed upstream becomes "opencode/grok"), and no model gives "opencode/big-pickle".
  std::string effective = model.find('/') != std::string_view::npos ? std::string(model)
                          : !model.empty() ? "opencode/" + std::string(model)
                                           : "opencode/big-pickle";
  auto found = program_on_path("opencode");
  if (!found) return std::unexpected(found.error());
  CliInvocation invocation;
  invocation.program = *found;
  invocation.args = {"run", "--print-logs", "--agent", "plan", "-m", effective};
  // Matches a "ref" field whose value starts with "err_", with any whitespace around the colon.
  invocation.error_pattern = std::make_shared<const Regex>(R"("ref"\s*:\s*"err_)");
  // The second pattern needs "=" or ":" after "status" or "statusCode", so "status 429" alone does
  // not match.
  invocation.friendly_errors = {
      {std::make_shared<const Regex>("(?i)Free usage limit reached"),
       "OpenCode agotó el cupo gratuito de sus modelos."},
      {std::make_shared<const Regex>(R"((?i)rate limit|status(Code)?[=:]\s*429)"),
       "El proveedor limitó la frecuencia de peticiones (429)."},
  };
  return invocation;
}

}  // namespace

std::expected<ProviderInvocation, std::string> prepare_invocation(
    const AgentConfig& agent, std::string_view codex_bin, const std::filesystem::path& temp_dir) {
  // The model is trimmed once here, so each provider gets " opus\t" as "opus".
  const std::string_view model = trim(agent.model);
  std::expected<ProviderInvocation, std::string> invocation;
  // Echo and Ollama return before the folder check, so their scratch folder may be anything, even
  // an empty path.
  if (agent.provider == "echo") {
    return EchoInvocation{};
  } else if (agent.provider == "ollama") {
    return OllamaInvocation{model.empty() ? kDefaultOllamaModel : std::string(model),
                            kOllamaContextTokens};
  } else if (agent.provider == "codex") {
    invocation = codex(model, codex_bin, temp_dir);
  } else if (agent.provider == "claude") {
    invocation = claude(agent, model);
  } else if (agent.provider == "opencode") {
    invocation = opencode(model);
  } else {
    // The name is shown exactly as configured, leading spaces included.
    return std::unexpected("Proveedor no soportado: " + agent.provider);
  }
  // A command-line agent works in (or leaves its answer in) the scratch
  // folder, so that folder must be out of other users' reach.
  if (invocation) {
    // The check runs only after the program was found, so a missing program is reported before a
    // folder that is not private.
    if (auto private_folder = check_private_folder(temp_dir); !private_folder) {
      return std::unexpected(private_folder.error());
    }
  }
  return invocation;
}

std::expected<std::filesystem::path, std::string> work_dir(const AgentConfig& agent,
                                                           const std::filesystem::path& temp_dir) {
  if (agent.mode != "read") return temp_dir;
  if (agent.folders.empty()) {
    return std::unexpected(std::string("Para leer archivos, autoriza al menos una carpeta."));
  }
  // The first folder is returned untrimmed; the others are only handed to claude through
  // "--add-dir".
  return std::filesystem::path(agent.folders.front());
}

}  // namespace tw
