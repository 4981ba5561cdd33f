#include "util/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstdlib>

namespace tw {
namespace {

// Generous enough for every built-in pattern on real text, small enough that a
// pathological subject gives up in milliseconds instead of backtracking for ever.
constexpr uint32_t kMatchLimit = 1'000'000;
constexpr uint32_t kDepthLimit = 10'000;

// One JIT stack per thread, shared by every pattern: PCRE2 asks for it through
// this callback at each match, so a compiled pattern can serve many threads.
pcre2_jit_stack* thread_jit_stack(void*) {
  struct Holder {
    pcre2_jit_stack* stack = pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr);
    ~Holder() {
      if (stack) pcre2_jit_stack_free(stack);
    }
  };
  thread_local Holder holder;
  return holder.stack;
}

}  // namespace

struct Regex::Impl {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  uint32_t capture_count = 0;
  ~Impl() {
    if (context) pcre2_match_context_free(context);
    if (code) pcre2_code_free(code);
  }
};

std::string_view RegexMatch::group(std::string_view subject, std::size_t i) const {
  if (!has_group(i)) return {};
  return subject.substr(groups[i]->begin, groups[i]->end - groups[i]->begin);
}

std::expected<Regex, std::string> Regex::compile(std::string_view pattern, RegexFlags flags) {
  uint32_t options = PCRE2_UTF | PCRE2_UCP;
  if (flags.caseless) options |= PCRE2_CASELESS;
  if (flags.multiline) options |= PCRE2_MULTILINE;
  if (flags.dotall) options |= PCRE2_DOTALL;
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   options, &error, &offset, nullptr);
  if (!code) {
    PCRE2_UCHAR buffer[256];
    pcre2_get_error_message(error, buffer, sizeof buffer);
    return std::unexpected(std::string(reinterpret_cast<char*>(buffer)) + " at offset " +
                           std::to_string(offset));
  }
  Regex regex;
  regex.impl_ = std::make_unique<Impl>();
  regex.impl_->code = code;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &regex.impl_->capture_count);
  regex.impl_->context = pcre2_match_context_create(nullptr);
  pcre2_set_match_limit(regex.impl_->context, kMatchLimit);
  pcre2_set_depth_limit(regex.impl_->context, kDepthLimit);
  if (pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0)
    pcre2_jit_stack_assign(regex.impl_->context, thread_jit_stack, nullptr);
  return regex;
}

Regex::Regex(std::string_view pattern, RegexFlags flags) {
  auto compiled = compile(pattern, flags);
  if (!compiled) {
    std::fprintf(stderr, "built-in pattern does not compile: %s\n", compiled.error().c_str());
    std::abort();
  }
  *this = std::move(*compiled);
}

Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

std::optional<RegexMatch> Regex::search(std::string_view subject, std::size_t start) const {
  return search_from(subject, start, false);
}

std::optional<RegexMatch> Regex::search_from(std::string_view subject, std::size_t start,
                                             bool subject_checked) const {
  if (start > subject.size()) return std::nullopt;
  // Match data is per call so one compiled pattern can serve several threads.
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
  int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                       start, subject_checked ? PCRE2_NO_UTF_CHECK : 0, data, impl_->context);
  std::optional<RegexMatch> result;
  if (rc > 0) {
    PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    RegexMatch match;
    match.groups.resize(impl_->capture_count + 1);
    for (int i = 0; i < rc; ++i) {
      if (ovector[2 * i] == PCRE2_UNSET) continue;
      match.groups[i] = RegexMatch::Span{ovector[2 * i], ovector[2 * i + 1]};
    }
    result = std::move(match);
  }
  pcre2_match_data_free(data);
  // PCRE2_ERROR_NOMATCH, PCRE2_ERROR_MATCHLIMIT, PCRE2_ERROR_DEPTHLIMIT and any
  // other failure all read as "no match".
  return result;
}

bool Regex::full_match(std::string_view subject) const {
  auto m = search(subject);
  // A leftmost match may be shorter than the subject while another alternative
  // covers it whole, so full matches are decided by an anchored pattern copy.
  if (m && m->begin() == 0 && m->end() == subject.size()) return true;
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
  int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                       PCRE2_ANCHORED | PCRE2_ENDANCHORED | PCRE2_NO_JIT, data, impl_->context);
  pcre2_match_data_free(data);
  return rc > 0;
}

std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
  std::vector<RegexMatch> out;
  std::size_t pos = 0;
  // The first search checks the whole subject once; an invalid subject never
  // matches, so later searches only run on a subject known to be valid.
  bool checked = false;
  while (pos <= subject.size()) {
    auto m = search_from(subject, pos, checked);
    if (!m) break;
    checked = true;
    std::size_t next = m->end();
    if (m->end() == m->begin()) {
      // An empty match moves on by one whole character.
      if (next >= subject.size()) {
        out.push_back(std::move(*m));
        break;
      }
      ++next;
      while (next < subject.size() && (static_cast<unsigned char>(subject[next]) & 0xC0) == 0x80) ++next;
    }
    out.push_back(std::move(*m));
    pos = next;
  }
  return out;
}

std::string Regex::replace_all(std::string_view subject,
                               const std::function<std::string(const RegexMatch&)>& replacement) const {
  std::string out;
  std::size_t last = 0;
  for (const auto& m : find_all(subject)) {
    out.append(subject.substr(last, m.begin() - last));
    out.append(replacement(m));
    last = m.end();
  }
  out.append(subject.substr(last));
  return out;
}

std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
  return replace_all(subject, [&](const RegexMatch&) { return std::string(replacement); });
}

}  // namespace tw
