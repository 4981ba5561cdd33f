// One prompt through one agent's provider, with the retry of agents whose
// local database is momentarily locked.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "provider/invocation.h"
#include "provider/run_context.h"

namespace tw {

// Most runs of one prompt: the first and up to three retries.
inline constexpr int kMaxProviderRuns = 4;

// Runs `prompt` through the provider and gives the answer exactly as produced,
// or an error text. A run that fails with "database is locked" or
// "SQLITE_BUSY" in its error text is made again after 5, 7 and 9 seconds
// (waited on the context's clock); only the last error text is returned.
// `work_dir` serves command-line agents only, `alias` only echo's answer;
// `timeout_secs` bounds each run and is shown in its time-out message.
std::expected<std::string, std::string> run_provider(const ProviderInvocation& invocation,
                                                     std::string_view prompt,
                                                     const std::filesystem::path& work_dir,
                                                     std::string_view alias,
                                                     std::uint64_t timeout_secs,
                                                     const ProviderRunContext& context = {});

}  // namespace tw
