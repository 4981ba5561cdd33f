/*
 * Builds an agent's prompt attachments from the files its source text cites. build_attachments
 * finds that text, collects case identifiers and citations, resolves the cited paths in the
 * folders and splits a byte budget among the files. A body is the whole numbered file when it fits
 * the per-file budget. Otherwise it holds merged windows around cited ranges and identifier lines,
 * or the file's start when there are none, cut at a line break. Each block is framed by ARCHIVO
 * markers.
 */
#include "prompt/attachments.h"

#include <algorithm>
#include <set>
#include <utility>

#include "prompt/assignment.h"
#include "prompt/cited_files.h"
#include "prompt/conversation_records.h"
#include "util/text.h"
#include "util/regex.h"

namespace tw {
namespace {

using Window = std::pair<std::size_t, std::size_t>;  // half-open range of line indexes

const Regex& case_identifier_pattern() {
  // Whole words such as "H01" or "ABC-12": "H" and two digits, or three capitals, a hyphen and two
  // digits.
  static const Regex pattern(R"(\b(?:H\d{2}|[A-Z]{3}-\d{2})\b)");
  return pattern;
}

// The text whose citations count: the agent's assignment, else the newest
// message that names it, else the newest message of someone else.
std::string source_text(std::string_view alias, std::span<const json> messages,
                        std::optional<std::size_t> assignment_from) {
  // Falls back to the newest message mentions_alias accepts, then to the newest foreign message;
  // with neither, the text is empty.
  if (auto assignment = extract_assignment(alias, messages, assignment_from))
    return assignment->text;
  std::string needle = concat({"@", alias});
  for (std::size_t i = messages.size(); i > 0; --i) {
    if (mentions_alias(alias, needle, messages[i - 1])) return json_str(messages[i - 1], "text");
  }
  for (std::size_t i = messages.size(); i > 0; --i) {
    if (is_foreign_message(alias, messages[i - 1])) return json_str(messages[i - 1], "text");
  }
  return {};
}

std::set<std::string> case_identifiers(std::string_view text) {
  std::set<std::string> ids;
  for (const RegexMatch& m : case_identifier_pattern().find_all(text))
    ids.emplace(m.group(text, 0));
  return ids;
}

// Lines at line feeds; a carriage return before a line feed is dropped and a
// final line feed adds no empty line.
std::vector<std::string_view> split_lines(std::string_view content) {
  // For example "a\r\nb\n" gives "a" and "b". Empty content gives no lines, and a last line
  // without a line feed keeps any "\r".
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t nl = content.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(content.substr(start));
      break;
    }
    std::string_view line = content.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  return lines;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Clamps at UINT64_MAX instead of wrapping, so a range end near the top cannot become a tiny end
  // index.
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

std::vector<Window> merged_windows(const std::string& label,
                                   const std::vector<CitationRange>& ranges,
                                   const std::set<std::string>& ids,
                                   std::span<const std::string_view> lines) {
  const std::uint64_t count = lines.size();
  std::vector<Window> windows;
  for (const CitationRange& range : ranges) {
    if (range.path != label) continue;
    // A cited line L shows lines L-10 to L+40.
    std::uint64_t start = range.start < 11 ? 0 : range.start - 11;
    std::uint64_t end = std::min(saturating_add(range.end, 40), count);
    if (start < end) windows.emplace_back(start, end);
  }
  if (!ids.empty()) {
    for (std::size_t k = 0; k < lines.size(); ++k) {
      bool has_id = std::any_of(ids.begin(), ids.end(), [&](const std::string& id) {
        return lines[k].find(id) != std::string_view::npos;
      });
      if (!has_id) continue;
      // An identifier line at index k shows indexes k-10 to k+69; for example, k = 5 gives 0 to
      // 75, exclusive.
      std::size_t start = k < 10 ? 0 : k - 10;
      std::size_t end = std::min<std::size_t>(k + 70, lines.size());
      if (start < end) windows.emplace_back(start, end);
    }
  }
  // After sorting by start, windows that overlap or touch merge, so [0,20) and [20,30) become
  // [0,30).
  std::sort(windows.begin(), windows.end());
  std::vector<Window> merged;
  for (const Window& w : windows) {
    if (!merged.empty() && w.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, w.second);
    } else {
      merged.push_back(w);
    }
  }
  return merged;
}

std::string file_body(const ResolvedFile& file, const std::vector<CitationRange>& ranges,
                      const std::set<std::string>& ids, std::uint64_t per_file) {
  std::vector<std::string_view> lines = split_lines(file.content);
  const std::size_t count = lines.size();
  // The whole file goes, every line numbered, when its byte size fits per_file.
  if (file.content.size() <= per_file) return numbered_lines(lines, 0, count);

  std::vector<Window> windows = merged_windows(file.label, ranges, ids, lines);
  std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(per_file, SIZE_MAX));
  // The cut keeps at most `limit` bytes, so lines past that are never numbered:
  // a numbered line takes at least 8 bytes with its line feed, so this many
  // lines already run past the limit and the cut comes out the same.
  const std::size_t most_lines = limit / 8 + 2;
  if (windows.empty()) {
    return concat({"(archivo de ", std::to_string(count), " líneas; se adjunta su inicio)\n",
                   cut_at_line(numbered_lines(lines, 0, std::min(count, most_lines)), limit)});
  }
  std::string stretches;
  // Stops adding windows once the text already passes limit, since the cut drops anything further;
  // each window is also capped at most_lines.
  for (std::size_t i = 0; i < windows.size() && stretches.size() <= limit; ++i) {
    if (i > 0) stretches.append("\n  ⋯\n");
    const Window& w = windows[i];
    stretches.append(numbered_lines(lines, w.first, std::min(w.second, w.first + most_lines)));
  }
  return concat({"(archivo de ", std::to_string(count), " líneas; solo los tramos citados)\n",
                 cut_at_line(stretches, limit)});
}

}  // namespace

std::uint64_t per_file_budget(std::uint64_t per_file_cap, std::uint64_t total_budget,
                              std::size_t files) {
  // Equal share of the total, less 300, floored at 0 and capped at per_file_cap; zero files count
  // as one. For example, 10000 over 3 files gives 3333 - 300 = 3033.
  std::uint64_t share = total_budget / std::max<std::uint64_t>(files, 1);
  share = share < 300 ? 0 : share - 300;
  return std::min(per_file_cap, share);
}

std::string numbered_lines(std::span<const std::string_view> lines, std::size_t start,
                           std::size_t end) {
  std::string out;
  end = std::min(end, lines.size());
  // Numbers start at 1 and are right-aligned to width 5, so index 0 holding "a" gives "    1| a".
  // Lines are joined with no final line feed, and an empty or reversed range gives an empty
  // string.
  for (std::size_t i = start; i < end; ++i) {
    if (i > start) out.push_back('\n');
    std::string number = std::to_string(i + 1);
    if (number.size() < 5) out.append(5 - number.size(), ' ');
    out.append(number);
    out.append("| ");
    out.append(lines[i]);
  }
  return out;
}

std::string cut_at_line(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  while (limit > 0 && (static_cast<unsigned char>(text[limit]) & 0xC0) == 0x80) --limit;
  // Then cuts before the last line feed ahead of that point, dropping the line feed: "ab\ncd" at
  // limit 4 gives "ab". With no line feed, the cut stays at the character start.
  std::size_t line_feed = limit == 0 ? std::string_view::npos : text.rfind('\n', limit - 1);
  if (line_feed == std::string_view::npos) return std::string(text.substr(0, limit));
  return std::string(text.substr(0, line_feed));
}

std::vector<std::string> build_attachments(std::string_view alias, std::span<const json> messages,
                                           const std::vector<std::string>& folders,
                                           std::uint64_t per_file_cap, std::uint64_t total_budget,
                                           std::optional<std::size_t> assignment_from) {
  std::string source = source_text(alias, messages, assignment_from);
  std::set<std::string> ids = case_identifiers(source);
  Citations citations = find_citations(source);

  std::vector<ResolvedFile> files;
  resolve_cited_files(citations.paths, folders, [&](ResolvedFile file) {
    files.push_back(std::move(file));
    return true;
  });

  const std::uint64_t per_file = per_file_budget(per_file_cap, total_budget, files.size());
  std::vector<std::string> blocks;
  std::uint64_t used = 0;
  for (const ResolvedFile& file : files) {
    std::string body = file_body(file, citations.ranges, ids, per_file);
    std::string block = concat({"<<<ARCHIVO ", file.label, "\n"});
    // Only body bytes count toward total_budget, not the markers. An omitted body adds nothing, so
    // a smaller later file can still fit.
    if (used + body.size() <= total_budget) {
      used += body.size();
      block.append(body);
    } else {
      block.append("(omitido: se superó el tope de adjuntos)");
    }
    block.append("\nARCHIVO>>>");
    blocks.push_back(std::move(block));
  }
  return blocks;
}

}  // namespace tw
