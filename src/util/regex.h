// A PCRE2 pattern compiled once with UTF and Unicode classes (\s \w \d \b are
// Unicode-aware), JIT-compiled when possible and run with match limits. A limit
// hit counts as no match, so a hostile subject can never hang a caller.
// Keep instances as function-local statics: compiling is the expensive part.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

struct RegexFlags {
  bool caseless = false;
  bool multiline = false;
  bool dotall = false;
};

// One match: the whole match and each capture group as byte offsets into the
// subject; a group that did not take part has no value.
struct RegexMatch {
  struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  std::vector<std::optional<Span>> groups;  // groups[0] is the whole match

  std::size_t begin() const { return groups[0]->begin; }
  std::size_t end() const { return groups[0]->end; }
  // The text of group `i` in `subject`; empty when the group did not match.
  std::string_view group(std::string_view subject, std::size_t i) const;
  bool has_group(std::size_t i) const { return i < groups.size() && groups[i].has_value(); }
};

class Regex {
 public:
  // Compiles `pattern`; the error is PCRE2's description with the offset.
  static std::expected<Regex, std::string> compile(std::string_view pattern, RegexFlags flags = {});
  // For built-in patterns known to compile: aborts with the error otherwise.
  explicit Regex(std::string_view pattern, RegexFlags flags = {});

  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  ~Regex();

  // The first match at or after byte `start` of valid UTF-8 `subject`.
  std::optional<RegexMatch> search(std::string_view subject, std::size_t start = 0) const;
  bool matches_anywhere(std::string_view subject) const { return search(subject).has_value(); }
  // True when the whole subject matches (the pattern anchored at both ends).
  bool full_match(std::string_view subject) const;
  // Every non-overlapping match from left to right.
  std::vector<RegexMatch> find_all(std::string_view subject) const;
  // Replaces every match with what `replacement` makes of it.
  std::string replace_all(std::string_view subject,
                          const std::function<std::string(const RegexMatch&)>& replacement) const;
  // Replaces every match with a fixed text (no group references).
  std::string replace_all(std::string_view subject, std::string_view replacement) const;

 private:
  Regex() = default;
  // `subject_checked`: the subject was already found to be valid UTF-8, so
  // PCRE2 need not check it again (which would make find_all quadratic).
  std::optional<RegexMatch> search_from(std::string_view subject, std::size_t start,
                                        bool subject_checked) const;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw
