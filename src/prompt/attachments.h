// Read-only attachments for an agent without tools: the source files cited in
// the text addressed to it, read from its authorised folders, each as one
// block with numbered lines, cut to the cited stretches when the file is
// large, within a per-file and a total size budget (bytes of UTF-8 text).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace tw {

struct AttachmentBudget {
  std::uint64_t per_file_cap = 0;  // no file body is cut larger than this
  std::uint64_t total = 0;         // all bodies together
};

// A local Ollama model has a small context window; the command-line agents
// take far more.
inline constexpr AttachmentBudget kOllamaAttachmentBudget{18000, 26000};
inline constexpr AttachmentBudget kDefaultAttachmentBudget{90000, 300000};

// One block per cited file found, in order of first citation:
// "<<<ARCHIVO {label}\n{body}\nARCHIVO>>>". Never fails: a file that cannot be
// attached is simply left out. `assignment_from`: where the agent's assignment
// is looked for (see extract_assignment).
std::vector<std::string> build_attachments(std::string_view alias, std::span<const json> messages,
                                           const std::vector<std::string>& folders,
                                           std::uint64_t per_file_cap, std::uint64_t total_budget,
                                           std::optional<std::size_t> assignment_from = std::nullopt);

// The share of each of `files` files: the per-file cap, or less when the total
// budget split between them (300 bytes kept back for each header) is smaller.
std::uint64_t per_file_budget(std::uint64_t per_file_cap, std::uint64_t total_budget,
                              std::size_t files);

// Lines [start, end) written as "{number:>5}| {line}" (number = index + 1; a
// longer number widens its field), joined with "\n".
std::string numbered_lines(std::span<const std::string_view> lines, std::size_t start,
                           std::size_t end);

// `text` when it has at most `limit` bytes; otherwise the text before the last
// line feed found before the limit (lowered to a character boundary), or up to
// that boundary when no line feed comes before it.
std::string cut_at_line(std::string_view text, std::size_t limit);

}  // namespace tw
