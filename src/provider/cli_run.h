// One prompt through a command-line agent (Claude Code, Codex, OpenCode): the
// agent runs as a child process in its working folder, reads the prompt on its
// standard input, and what it leaves becomes the answer or an error text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "provider/invocation.h"
#include "provider/run_context.h"

namespace tw {

// Standard output and the last-message file are read whole up to this size;
// a larger answer fails the run rather than being cut.
inline constexpr std::size_t kMaxAgentOutputBytes = 16 * 1024 * 1024;

// Environment variables that carry this program's own credentials and never
// reach an agent.
inline constexpr const char* kHiddenAgentVariables[] = {"TAMBERLOWICK_TOKEN", "TAMBERLOWICK_URL",
                                                        "KWO_BUS_TOKEN", "KWO_BUS_URL"};

// How long the output is still read after the agent exited and everything it
// left running was killed: a process that escaped the kill and keeps the
// pipes open cannot hold the run longer than this.
inline constexpr std::chrono::seconds kDrainAfterExit{2};

// Runs the agent once. The time-out counts from the moment the prompt was
// handed over; on a time-out, a known provider error on the error stream or
// the shutdown token, the agent and every process it started are killed at
// once. Once the agent exits, whatever it left running is killed too.
std::expected<std::string, std::string> run_cli(const CliInvocation& invocation,
                                                std::string_view prompt,
                                                const std::filesystem::path& work_dir,
                                                std::uint64_t timeout_secs,
                                                const ProviderRunContext& context);

}  // namespace tw
