/*
 * Turns message text into cited paths and line ranges, then maps each cited path to a readable
 * file under the first authorised folder that holds it. find_citations normalises backslashes to
 * "/", keeps each distinct path once in order of first citation, and records a range for each
 * citation with a parsable line. resolve_cited_files canonicalises the folders once, then tries
 * each path against them in order. Matches are confined to the folder, stripped of secret names,
 * and read without following links. Each file found is handed to the callback, which can stop the
 * whole walk by returning false.
 */
#include "prompt/cited_files.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include "platform/file_beneath.h"
#include "prompt/citation_scan.h"
#include "util/regex.h"
#include "util/utf8.h"

namespace fs = std::filesystem;

namespace tw {
namespace {

const Regex& secret_file_pattern() {
  // Matched against the lower-cased name as a whole, so ".env", "prod.env.local", "key.pem" and
  // "id_rsa.pub" are all refused.
  static const Regex pattern(
      R"(^(\.env.*|.*\.env(\..*)?|.*\.(pem|key|p12|pfx|kdbx|keystore|jks)|id_(rsa|ecdsa|ed25519|dsa).*|.*credential.*|.*secret.*|\.npmrc|\.netrc|\.pgpass)$)");
  return pattern;
}

const Regex& secret_folder_pattern() {
  static const Regex pattern(
      R"(^(\.git|\.ssh|\.aws|\.azure|\.gnupg|\.accesos|secrets?|credentials?)$)");
  return pattern;
}

// A line number as written: ASCII digits only (a citation's digits may be
// another script's) and no overflow.
std::optional<std::uint64_t> parse_line_number(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Rejects a digit that would push value * 10 + digit past UINT64_MAX, so huge line numbers
    // give no range rather than a wrapped one.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Compares path components rather than string prefixes, so "/p2/x" is not inside "/p". The folder
// itself does not count as inside it.
bool is_inside(const fs::path& folder, const fs::path& file) {
  auto f = folder.begin();
  auto p = file.begin();
  for (; f != folder.end(); ++f, ++p) {
    if (p == file.end() || *f != *p) return false;
  }
  return p != file.end();
}

// kNextFolder tries the same path under the next folder. kDrop abandons the path without trying
// the remaining folders.
enum class Attempt { kFound, kNextFolder, kDrop };

Attempt try_folder(const fs::path& root, const std::string& cited, ResolvedFile& out) {
  std::error_code ec;
  // canonical resolves "..", "." and symbolic links, so a citation that escapes the folder is
  // caught by is_inside.
  fs::path file = fs::canonical(root / fs::path(cited), ec);
  if (ec) return Attempt::kNextFolder;
  if (!is_inside(root, file)) return Attempt::kNextFolder;
  fs::file_status status = fs::symlink_status(file, ec);
  if (ec || !fs::is_regular_file(status)) return Attempt::kNextFolder;
  if (is_secret_file_name(file.filename().native())) return Attempt::kNextFolder;
  // The components checked are those of the whole absolute path. A secret-named folder above the
  // root therefore also excludes the file.
  for (const fs::path& component : file.parent_path().relative_path()) {
    if (is_secret_component(component.native())) return Attempt::kNextFolder;
  }

  // The checks above looked at a path; the read itself refuses links at every
  // step and checks the file it actually opened.
  FileBeneath read = read_file_beneath(root, file.lexically_relative(root), kMaxCitedFileBytes);
  if (read.status == FileBeneathStatus::kNotRegular) return Attempt::kNextFolder;
  // Any failed read other than a non-regular file, and any content that is not valid UTF-8, ends
  // the search for this path.
  if (read.status != FileBeneathStatus::kRead || !is_valid_utf8(read.bytes)) return Attempt::kDrop;
  out = ResolvedFile{std::move(file), cited, std::move(read.bytes)};
  return Attempt::kFound;
}

}  // namespace

Citations find_citations(std::string_view text) {
  Citations citations;
  for (const CitationMatch& m : scan_citations(text)) {
    std::string path(m.path.of(text));
    for (char& c : path) {
      if (c == '\\') c = '/';
    }
    // A range is recorded only when the first line parses as ASCII digits. A last line that does
    // not parse falls back to the first, and a reversed range such as 70-60 collapses to 70..70.
    if (auto start = m.first_line ? parse_line_number(m.first_line->of(text)) : std::nullopt) {
      std::uint64_t end = *start;
      if (m.last_line) end = parse_line_number(m.last_line->of(text)).value_or(*start);
      citations.ranges.push_back({path, *start, std::max(end, *start)});
    }
    // Paths are compared after backslash normalisation, so "src\a.ts" and "src/a.ts" count as one
    // path. Ranges are kept for every citation.
    if (std::find(citations.paths.begin(), citations.paths.end(), path) == citations.paths.end())
      citations.paths.push_back(std::move(path));
  }
  return citations;
}

bool is_secret_component(std::string_view component) {
  // Text that is not valid UTF-8 counts as secret, so such names are refused.
  if (!is_valid_utf8(component)) return true;
  return secret_folder_pattern().matches_anywhere(to_lower(component));
}

bool is_secret_file_name(std::string_view name) {
  if (!is_valid_utf8(name)) return true;
  return secret_file_pattern().matches_anywhere(to_lower(name));
}

void resolve_cited_files(const std::vector<std::string>& cited_paths,
                         const std::vector<std::string>& folders,
                         const std::function<bool(ResolvedFile)>& take) {
  // Each folder is canonicalised once per call; one that cannot be (gone, not
  // a folder) is skipped for every path.
  std::vector<std::optional<fs::path>> roots;
  for (const std::string& folder : folders) {
    std::error_code ec;
    fs::path root = fs::canonical(fs::path(folder), ec);
    // Both an empty folder string and a folder that fails to canonicalise become nullopt and are
    // skipped.
    roots.push_back(ec || folder.empty() ? std::nullopt : std::optional<fs::path>(root));
  }
  for (const std::string& cited : cited_paths) {
    for (const auto& root : roots) {
      if (!root) continue;
      ResolvedFile file;
      Attempt attempt = try_folder(*root, cited, file);
      if (attempt == Attempt::kNextFolder) continue;
      // A false return from take stops all remaining paths. After a found file or a drop, the
      // break moves on to the next cited path.
      if (attempt == Attempt::kFound && !take(std::move(file))) return;
      break;
    }
  }
}

}  // namespace tw
