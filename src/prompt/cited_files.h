// Source files cited in a message ("src/app.ts", "web\ui\main.css:12",
// "db/schema.prisma:40-75") and their resolution inside the agent's authorised
// folders, refusing anything outside them, anything that is not a regular
// file, secret-looking names and files that are not UTF-8 text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

// Files above this size are never attached, not even in part: far above every
// attachment budget, and reading them whole would only cost memory.
inline constexpr std::uint64_t kMaxCitedFileBytes = 16 * 1024 * 1024;

// A cited stretch: line numbers from 1 as written, `end` at least `start`.
struct CitationRange {
  std::string path;  // with every "\" turned into "/"
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

struct Citations {
  std::vector<std::string> paths;     // each path once, in order of first citation
  std::vector<CitationRange> ranges;  // in citation order
};

// Every citation of a relative source path (two or more components, a known
// source extension), with its optional line or line range.
Citations find_citations(std::string_view text);

// True when a folder name, lower-cased, names a secret store (".git", ".ssh",
// "secrets", "credentials"...). A name that is not valid UTF-8 counts as secret.
bool is_secret_component(std::string_view component);

// True when a file name, lower-cased, looks like a secret (".env*", keys,
// "*credential*", "*secret*"...). A name that is not valid UTF-8 counts as secret.
bool is_secret_file_name(std::string_view name);

struct ResolvedFile {
  std::filesystem::path canonical;  // where it was read from
  std::string label;                // the cited path, as the prompt names it
  std::string content;              // the whole file, valid UTF-8
};

// Resolves each cited path in order against the folders in configured order
// and hands every file found to `take`, which returns false to stop. A path is
// taken from the first folder that holds it as a readable, non-secret regular
// file; a file found but unreadable or not UTF-8 drops the path altogether.
void resolve_cited_files(const std::vector<std::string>& cited_paths,
                         const std::vector<std::string>& folders,
                         const std::function<bool(ResolvedFile)>& take);

}  // namespace tw
