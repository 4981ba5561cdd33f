#include "web/html_to_text.h"

#include <array>
#include <bitset>
#include <cstddef>
#include <optional>

#include "util/regex.h"
#include "util/utf8.h"

// Each step below is a hand-written scanner that gives exactly what one
// regular expression gives with leftmost, non-overlapping replacement:
//
//   hidden blocks  (?is)<script\b.*?</script\s*>|<style\b.*?</style\s*>|
//                  <noscript\b.*?</noscript\s*>|<svg\b.*?</svg\s*>|
//                  <head\b.*?</head\s*>|<template\b.*?</template\s*>|<!--.*?-->
//   line breaks    (?i)<\s*(br|/p|/div|/li|/tr|/h[1-6]|/section|/article|li|h[1-6])\b[^>]*>
//   tags           (?s)<[^>]*>
//   space runs     [ \t\r\f]+
//   newline runs   \s*\n\s*
//
// The expressions themselves backtrack quadratically on hostile pages (an
// unclosed "<script" repeated, a tag that never closes, long runs of white
// space), and a match limit would silently change the result, so the scanners
// remember how far each search has already looked and never look twice.
// \s, \w and case-insensitive letters follow Unicode, as the expressions do.

namespace tw {
namespace {

constexpr std::size_t npos = std::string_view::npos;

bool is_ascii(unsigned char c) {
  return c < 0x80;
}

// \s with Unicode classes: White_Space plus U+180E, which the engine still
// counts as horizontal space.
bool is_pattern_space(char32_t cp) {
  return cp == 0x180E || is_unicode_white_space(cp);
}

// \w with Unicode classes: letters, numbers and the underscore. The engine
// itself answers, once per code point below U+0800 (the two-byte scripts, where hostile
// pages would otherwise cost one match each) and per call above.
bool is_word_char(std::string_view text, std::size_t pos) {
  unsigned char c = static_cast<unsigned char>(text[pos]);
  if (is_ascii(c))
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  static const Regex word(R"(\A\w)");
  std::size_t end = pos;
  char32_t cp = next_char(text, end);
  static const std::bitset<0x800> two_byte = [] {
    std::bitset<0x800> table;
    for (char32_t c = 0x80; c < 0x800; ++c) {
      std::string one;
      append_utf8(one, c);
      table[c] = word.matches_anywhere(one);
    }
    return table;
  }();
  if (cp < 0x800) return two_byte[cp];
  return word.matches_anywhere(text.substr(pos, end - pos));
}

// \b after a word character that ends at `pos`.
bool word_ends_at(std::string_view text, std::size_t pos) {
  return pos >= text.size() || !is_word_char(text, pos);
}

// Case-insensitive match of a lower-case ASCII word at `pos`; its end, or npos.
// Unicode case folding adds two letters outside ASCII: U+017F (long s) for "s"
// and U+212A (Kelvin sign) for "k".
std::size_t match_word(std::string_view text, std::size_t pos, std::string_view word) {
  for (char w : word) {
    if (pos >= text.size()) return npos;
    unsigned char c = static_cast<unsigned char>(text[pos]);
    if (is_ascii(c)) {
      char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
      if (lower != w) return npos;
      ++pos;
    } else if (w == 's' && text.substr(pos, 2) == "\xC5\xBF") {
      pos += 2;
    } else if (w == 'k' && text.substr(pos, 3) == "\xE2\x84\xAA") {
      pos += 3;
    } else {
      return npos;
    }
  }
  return pos;
}

// The end of the run of \s characters that starts at `pos`.
std::size_t skip_pattern_space(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[pos]);
    if (is_ascii(c)) {
      if (c == ' ' || (c >= '\t' && c <= '\r')) {
        ++pos;
        continue;
      }
      break;
    }
    std::size_t next = pos;
    if (!is_pattern_space(next_char(text, next))) break;
    pos = next;
  }
  return pos;
}

// The first position at or after `from` where a search finds what it looks
// for, remembered so that searches from later starting points reuse it.
class ForwardSearch {
 public:
  template <typename Find>
  std::size_t from(std::size_t start, Find find) {
    if (!valid_ || start < searched_from_ || (found_ != npos && found_ < start)) {
      found_ = find(start);
      searched_from_ = start;
      valid_ = true;
    }
    return found_;
  }

 private:
  bool valid_ = false;
  std::size_t searched_from_ = 0;
  std::size_t found_ = npos;
};

struct HiddenElement {
  std::string_view name;  // empty for comments
};
constexpr std::array<HiddenElement, 7> kHiddenElements = {
    {{"script"}, {"style"}, {"noscript"}, {"svg"}, {"head"}, {"template"}, {""}}};

// Where the closing "</name\s*>" (or "-->") that starts first at or after
// `from` begins, and where it ends.
struct Closing {
  std::size_t begin = npos;
  std::size_t end = npos;
};

Closing find_closing(std::string_view text, std::size_t from, std::string_view name) {
  if (name.empty()) {
    std::size_t at = text.find("-->", from);
    return at == npos ? Closing{} : Closing{at, at + 3};
  }
  for (std::size_t at = text.find('<', from); at != npos; at = text.find('<', at + 1)) {
    if (at + 1 >= text.size() || text[at + 1] != '/') continue;
    std::size_t end = match_word(text, at + 2, name);
    if (end == npos) continue;
    end = skip_pattern_space(text, end);
    if (end < text.size() && text[end] == '>') return {at, end + 1};
  }
  return {};
}

// Writes a step's result into `out`, but only once the step changes
// something: a step that finds nothing costs no copy, and the conversion
// passes text between two buffers instead of making a new one per step (fresh
// multi-megabyte buffers cost more in page faults than the scanning itself).
class Rewriter {
 public:
  Rewriter(std::string_view in, std::string& out) : in_(in), out_(out) {}
  // Replaces in[from, to) with `replacement`; replacements come left to right.
  void replace(std::size_t from, std::size_t to, std::string_view replacement) {
    if (!started_) {
      out_.clear();
      out_.reserve(in_.size());
      started_ = true;
    }
    out_.append(in_.substr(copied_, from - copied_));
    out_.append(replacement);
    copied_ = to;
  }
  // True when `out` holds the result; false when the text did not change.
  bool finish() {
    if (started_) out_.append(in_.substr(copied_));
    return started_;
  }

 private:
  std::string_view in_;
  std::string& out_;
  std::size_t copied_ = 0;
  bool started_ = false;
};

// Valid UTF-8 for the scanners, which decode characters where it matters.
std::string_view as_valid(std::string_view text, std::string& storage) {
  if (is_valid_utf8(text)) return text;
  storage = utf8_lossy(text);
  return storage;
}

// The steps write into `out` and answer whether they changed anything.
bool remove_hidden_blocks(std::string_view text, std::string& out) {
  std::array<ForwardSearch, kHiddenElements.size()> closings;
  std::array<std::size_t, kHiddenElements.size()> closing_ends{};
  Rewriter rewriter(text, out);
  std::size_t pos = 0;
  while ((pos = text.find('<', pos)) != npos) {
    // Every opening starts with one of these after "<" (0xC5 leads U+017F, a long s).
    if (pos + 1 >= text.size() || std::string_view("sSnNtThH!\xC5").find(text[pos + 1]) == npos) {
      ++pos;
      continue;
    }
    std::size_t matched_end = npos;
    for (std::size_t k = 0; k < kHiddenElements.size() && matched_end == npos; ++k) {
      std::string_view name = kHiddenElements[k].name;
      std::size_t open_end;
      if (name.empty()) {
        open_end = text.compare(pos, 4, "<!--") == 0 ? pos + 4 : npos;
      } else {
        open_end = match_word(text, pos + 1, name);
        if (open_end != npos && !word_ends_at(text, open_end)) open_end = npos;
      }
      if (open_end == npos) continue;
      std::size_t begin = closings[k].from(open_end, [&](std::size_t start) {
        Closing closing = find_closing(text, start, name);
        closing_ends[k] = closing.end;
        return closing.begin;
      });
      if (begin != npos) matched_end = closing_ends[k];
    }
    if (matched_end == npos) {
      ++pos;
      continue;
    }
    rewriter.replace(pos, matched_end, " ");
    pos = matched_end;
  }
  return rewriter.finish();
}

bool mark_line_breaks(std::string_view text, std::string& out) {
  static constexpr std::string_view kNames[] = {"br", "/p",       "/div",     "/li", "/tr",
                                                "/h", "/section", "/article", "li",  "h"};
  ForwardSearch next_gt;
  Rewriter rewriter(text, out);
  std::size_t pos = 0;
  while ((pos = text.find('<', pos)) != npos) {
    std::size_t name_start = skip_pattern_space(text, pos + 1);
    std::size_t name_end = npos;
    // Every name starts with one of these (none of their letters folds outside ASCII).
    bool may_match =
        name_start < text.size() && std::string_view("bB/lLhH").find(text[name_start]) != npos;
    for (std::string_view name : kNames) {
      if (!may_match) break;
      std::size_t end = match_word(text, name_start, name);
      if (end == npos) continue;
      if (name == "h" || name == "/h") {  // h[1-6]
        if (end >= text.size() || text[end] < '1' || text[end] > '6') continue;
        ++end;
      }
      if (word_ends_at(text, end)) {
        name_end = end;
        break;
      }
    }
    std::size_t gt = npos;
    if (name_end != npos)
      gt = next_gt.from(name_end, [&](std::size_t start) { return text.find('>', start); });
    if (gt == npos) {
      ++pos;
      continue;
    }
    rewriter.replace(pos, gt + 1, "\n");
    pos = gt + 1;
  }
  return rewriter.finish();
}

bool remove_tags(std::string_view text, std::string& out) {
  Rewriter rewriter(text, out);
  std::size_t pos = 0;
  while ((pos = text.find('<', pos)) != npos) {
    std::size_t gt = text.find('>', pos + 1);
    if (gt == npos) break;  // no tag closes after this point
    rewriter.replace(pos, gt + 1, " ");
    pos = gt + 1;
  }
  return rewriter.finish();
}

bool decode_entity(std::string_view text, std::string_view entity, std::string_view replacement,
                   std::string& out) {
  Rewriter rewriter(text, out);
  for (std::size_t at = text.find(entity); at != npos; at = text.find(entity, at + entity.size()))
    rewriter.replace(at, at + entity.size(), replacement);
  return rewriter.finish();
}

constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
    {"&nbsp;", " "}, {"&amp;", "&"},   {"&lt;", "<"},
    {"&gt;", ">"},   {"&quot;", "\""}, {"&#39;", "'"}};

bool collapse_spaces(std::string_view text, std::string& out) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f'; };
  Rewriter rewriter(text, out);
  for (std::size_t i = 0; i < text.size();) {
    if (!is_space(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < text.size() && is_space(text[end])) ++end;
    // A lone space stays as it is.
    if (end - i > 1 || text[i] != ' ') rewriter.replace(i, end, " ");
    i = end;
  }
  return rewriter.finish();
}

bool collapse_line_breaks(std::string_view text, std::string& out) {
  // Bytes that may begin a \s character: ASCII white space, and the lead bytes
  // of U+0085, U+00A0 (C2), U+1680, U+180E (E1), U+2000..U+205F (E2), U+3000 (E3).
  auto may_be_space = [](unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r') || c == 0xC2 || c == 0xE1 || c == 0xE2 || c == 0xE3;
  };
  Rewriter rewriter(text, out);
  for (std::size_t i = 0; i < text.size();) {
    if (!may_be_space(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    std::size_t run_end = skip_pattern_space(text, i);
    if (run_end == i) {
      ++i;
      continue;
    }
    std::string_view run = text.substr(i, run_end - i);
    if (run.find('\n') != npos && run != "\n") rewriter.replace(i, run_end, "\n");
    i = run_end;
  }
  return rewriter.finish();
}

// Runs the steps over two buffers that take turns holding the current text.
class Pipeline {
 public:
  explicit Pipeline(std::string_view text) : current_(text) {}
  template <typename Step>
  void apply(Step step) {
    int target = current_buffer_ == 0 ? 1 : 0;
    if (step(current_, buffers_[target])) {
      current_ = buffers_[target];
      current_buffer_ = target;
    }
  }
  void trim_ends() { current_ = trim(current_); }
  std::string take() {
    if (current_buffer_ >= 0 && current_.size() == buffers_[current_buffer_].size())
      return std::move(buffers_[current_buffer_]);
    return std::string(current_);
  }

 private:
  std::string_view current_;
  int current_buffer_ = -1;  // -1: the input itself
  std::string buffers_[2];
};

std::string as_string(std::string_view text, bool (*step)(std::string_view, std::string&)) {
  std::string out;
  return step(text, out) ? out : std::string(text);
}

}  // namespace

namespace html_steps {

std::string remove_hidden_blocks(std::string_view text) {
  return as_string(text, &tw::remove_hidden_blocks);
}
std::string mark_line_breaks(std::string_view text) {
  return as_string(text, &tw::mark_line_breaks);
}
std::string remove_tags(std::string_view text) {
  return as_string(text, &tw::remove_tags);
}
std::string decode_entities(std::string_view text) {
  Pipeline pipeline(text);
  for (const auto& [entity, replacement] : kEntities)
    pipeline.apply([&](std::string_view in, std::string& out) {
      return decode_entity(in, entity, replacement, out);
    });
  return pipeline.take();
}
std::string collapse_spaces(std::string_view text) {
  return as_string(text, &tw::collapse_spaces);
}
std::string collapse_line_breaks(std::string_view text) {
  return as_string(text, &tw::collapse_line_breaks);
}

}  // namespace html_steps

std::string html_to_text(std::string_view html) {
  std::string storage;
  Pipeline pipeline(as_valid(html, storage));
  pipeline.apply(remove_hidden_blocks);
  pipeline.apply(mark_line_breaks);
  pipeline.apply(remove_tags);
  for (const auto& [entity, replacement] : kEntities)
    pipeline.apply([&](std::string_view in, std::string& out) {
      return decode_entity(in, entity, replacement, out);
    });
  pipeline.apply(collapse_spaces);
  pipeline.trim_ends();
  pipeline.apply(collapse_line_breaks);
  return pipeline.take();
}

}  // namespace tw
