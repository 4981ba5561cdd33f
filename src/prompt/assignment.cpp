/*
 * Reads @mentions in conversation messages, using one shared pattern. extract_assignment walks the
 * candidate messages newest first and asks segments_for for the parts addressed to the alias. Each
 * own mention yields a stretch through its paragraph and any list-only paragraphs after it, never
 * reaching the next foreign mention. The stretch starts at the line start, or at the mention when
 * a foreign mention came earlier on the line. clean_segment trims each stretch, repeats are
 * dropped and the rest are joined with line feeds.
 */
#include "prompt/assignment.h"

#include <algorithm>

#include "prompt/conversation_records.h"
#include "util/text.h"
#include "util/regex.h"
#include "util/utf8.h"

namespace tw {
namespace {

const Regex& mention_pattern() {
  // Captures at most 40 characters and stops at the first character outside lower-case letters,
  // digits and "-". So "@reVisor" captures "re", and "@revisora" captures "revisora", which is not
  // equal to "revisor".
  static const Regex pattern("@([a-z0-9][a-z0-9-]{0,39})");
  return pattern;
}

const Regex& list_item_pattern() {
  // An item mark is "-", "*", "•", or digits followed by "." or ")", and white space must follow
  // the mark, so "-caso" reads as prose.
  static const Regex pattern(R"(^\s*([-*•]|\d+[.)])\s)");
  return pattern;
}

struct Mention {
  std::size_t pos = 0;  // byte offset of the "@"
  bool own = false;
};

std::vector<Mention> find_mentions(std::string_view text, std::string_view alias) {
  std::vector<Mention> mentions;
  for (const RegexMatch& m : mention_pattern().find_all(text))
    mentions.push_back({m.begin(), m.group(text, 1) == alias});
  return mentions;
}

// A paragraph continues an assignment when every non-blank line is a list item
// (and there is at least one such line).
bool is_list_paragraph(std::string_view paragraph) {
  bool any = false;
  std::size_t start = 0;
  while (start <= paragraph.size()) {
    std::size_t nl = paragraph.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? paragraph.size() : nl;
    std::string_view line = paragraph.substr(start, end - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!trim(line).empty()) {
      if (!list_item_pattern().matches_anywhere(line)) return false;
      any = true;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return any;
}

// Trims, drops trailing "-", "*", ";" and "," (stopping at any other
// character, white space included), and trims again.
std::string clean_segment(std::string_view segment) {
  segment = trim(segment);
  while (!segment.empty() && (segment.back() == '-' || segment.back() == '*' ||
                              segment.back() == ';' || segment.back() == ','))
    segment.remove_suffix(1);
  return std::string(trim(segment));
}

std::vector<std::string> segments_for(std::string_view alias, std::string_view text) {
  std::vector<std::string> segments;
  std::vector<Mention> mentions = find_mentions(text, alias);
  for (std::size_t i = 0; i < mentions.size(); ++i) {
    const Mention& m = mentions[i];
    if (!m.own) continue;

    std::size_t line_feed = m.pos == 0 ? std::string_view::npos : text.rfind('\n', m.pos - 1);
    std::size_t line_start = line_feed == std::string_view::npos ? 0 : line_feed + 1;
    std::size_t start = line_start;
    // Foreign mentions on earlier lines have offsets below line_start and do not count. In "Hola
    // @docs y @revisor: ..." the segment for revisor starts at "@revisor".
    for (std::size_t j = 0; j < i; ++j) {
      if (!mentions[j].own && mentions[j].pos >= line_start) start = m.pos;
    }

    std::size_t limit = text.size();
    // Only the next foreign mention bounds the segment, even on a later line; further own mentions
    // fall inside it.
    for (std::size_t j = i + 1; j < mentions.size(); ++j) {
      if (!mentions[j].own) {
        limit = mentions[j].pos;
        break;
      }
    }

    // A paragraph ends at the first "\n\n" after the mention; "\r\n\r\n" contains none, so CRLF
    // text stays one paragraph.
    std::size_t paragraph_end = std::min(text.find("\n\n", m.pos), text.size());
    // Absorbs following paragraphs while each one, after its leading blank lines are skipped,
    // holds only list items. A paragraph reaching past limit is cut at limit, so "2) dos @docs
    // tres" contributes "2) dos ".
    while (paragraph_end < limit) {
      std::size_t next = paragraph_end;
      while (next < limit && (text[next] == '\n' || text[next] == '\r')) ++next;
      std::size_t next_end = text.find("\n\n", next);
      if (next_end == std::string_view::npos || next_end >= limit) next_end = limit;
      if (!is_list_paragraph(text.substr(next, next_end - next))) break;
      paragraph_end = next_end;
    }

    std::size_t end = std::max(m.pos, std::min(limit, paragraph_end));
    std::string segment = clean_segment(text.substr(start, end - start));
    if (segment.empty()) continue;
    // Two own mentions on one line with no foreign mention between them give the same whole-line
    // segment, which is kept once.
    if (std::find(segments.begin(), segments.end(), segment) != segments.end()) continue;
    segments.push_back(std::move(segment));
  }
  return segments;
}

}  // namespace

std::optional<Assignment> extract_assignment(std::string_view alias,
                                             std::span<const json> messages,
                                             std::optional<std::size_t> from) {
  // Candidates are the messages at index first_candidate and up. That is one past the agent's last
  // own message, 0 when it wrote none, or `from` clamped to the list size.
  std::size_t first_candidate = 0;
  if (from) {
    first_candidate = std::min(*from, messages.size());
  } else {
    for (std::size_t i = messages.size(); i > 0; --i) {
      if (json_str(messages[i - 1], "from") == alias) {
        first_candidate = i;
        break;
      }
    }
  }
  for (std::size_t i = messages.size(); i > first_candidate; --i) {
    const json& message = messages[i - 1];
    if (!is_foreign_message(alias, message)) continue;
    std::vector<std::string> segments = segments_for(alias, json_str(message, "text"));
    if (!segments.empty()) return Assignment{json_str(message, "from"), join(segments, "\n")};
  }
  return std::nullopt;
}

std::vector<std::string> mentioned_aliases(std::string_view text) {
  std::vector<std::string> aliases;
  for (const RegexMatch& m : mention_pattern().find_all(text))
    aliases.emplace_back(m.group(text, 1));
  return aliases;
}

// Every message whose author equals alias counts, whatever its kind, system included. Seqs 14 and
// 17 give "@revisor en #14, #17".
std::optional<std::string> delivery_entry(std::span<const json> messages, std::string_view alias) {
  std::vector<std::string> refs;
  for (const json& message : messages) {
    if (json_str(message, "from") == alias) refs.push_back(concat({"#", json_str(message, "seq")}));
  }
  if (refs.empty()) return std::nullopt;
  return concat({"@", alias, " en ", join(refs, ", ")});
}

}  // namespace tw
