#include "control/request_reader.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "util/text.h"
#include "util/utf8.h"

namespace tw {

namespace {

constexpr std::string_view kHeadTerminator = "\r\n\r\n";

bool looked_at(std::string_view name) {
  return name == "content-length" || name == "host" || name == "authorization" || name == "origin";
}

// What a text takes on the heap: nothing while it fits in the string itself.
std::size_t heap_bytes(const std::string& text) {
  return text.capacity() > std::string().capacity() ? text.capacity() + 1 : 0;
}

// `bytes` as text: themselves when they are UTF-8, otherwise a copy in
// `decoded` with each ill-formed sequence as U+FFFD. Splitting the head's
// bytes into lines and at colons first gives the same pieces as splitting
// its decoded text: no sequence, well-formed or not, holds an ASCII byte.
std::string_view as_text(std::string_view bytes, std::string& decoded) {
  if (is_valid_utf8(bytes)) return bytes;
  decoded = utf8_lossy(bytes);
  return decoded;
}

// At most the first MAX_KEPT_TEXT bytes of `text`, without cutting a
// character in two.
std::string kept_text(std::string_view text) {
  if (text.size() <= MAX_KEPT_TEXT) return std::string(text);
  std::size_t end = MAX_KEPT_TEXT;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

HeaderValue kept_value(std::string_view value) {
  return HeaderValue{kept_text(value), value.size() > MAX_KEPT_TEXT};
}

}  // namespace

bool RequestHead::has_header(const std::string& name) const {
  return headers.contains(name);
}

const std::string* RequestHead::header(const std::string& name) const {
  auto found = headers.find(name);
  if (found == headers.end() || found->second.cut) return nullptr;
  return &found->second.text;
}

std::size_t RequestHead::held() const {
  // A map node: its links and colour, then the pair.
  constexpr std::size_t kNode =
      4 * sizeof(void*) + sizeof(std::pair<const std::string, HeaderValue>);
  std::size_t bytes = heap_bytes(request_line);
  for (const auto& [name, value] : headers)
    bytes += kNode + heap_bytes(name) + heap_bytes(value.text);
  return bytes;
}

RequestHead parse_request_head(std::string_view head_bytes) {
  RequestHead head;
  bool first = true;
  std::size_t start = 0;
  std::string decoded;
  while (start <= head_bytes.size()) {
    std::size_t end = head_bytes.find("\r\n", start);
    if (end == std::string_view::npos) end = head_bytes.size();
    std::string_view line = head_bytes.substr(start, end - start);
    start = end + 2;
    if (first) {
      head.request_line = kept_text(as_text(line, decoded));
      head.malformed = line.find('\0') != std::string_view::npos;
      first = false;
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view raw_name = line.substr(0, colon);
    if (raw_name.find('\0') != std::string_view::npos) head.malformed = true;
    std::string name = ascii_lower(std::string(trim(as_text(raw_name, decoded))));
    if (!looked_at(name)) continue;
    if ((name == "host" || name == "content-length") && head.headers.contains(name))
      head.malformed = true;
    std::string_view value = trim(as_text(line.substr(colon + 1), decoded));
    if (name == "content-length") head.content_length = parse_content_length(value);
    head.headers[std::move(name)] = kept_value(value);
  }
  return head;
}

std::uint64_t parse_content_length(std::string_view value) {
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t count = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return 0;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (count > (kMax - digit) / 10) return 0;
    count = count * 10 + digit;
  }
  return count;
}

void RequestReader::keep(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t offset = kept_ % CONTROL_READ_CHUNK;
    if (offset == 0 && kept_ / CONTROL_READ_CHUNK == blocks_.size())
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(CONTROL_READ_CHUNK));
    std::size_t n = std::min(bytes.size(), CONTROL_READ_CHUNK - offset);
    std::memcpy(blocks_.back().get() + offset, bytes.data(), n);
    kept_ += n;
    bytes.remove_prefix(n);
  }
}

std::string RequestReader::take_kept() {
  std::string out;
  out.reserve(kept_);
  for (std::size_t at = 0; at < kept_; at += CONTROL_READ_CHUNK)
    out.append(blocks_[at / CONTROL_READ_CHUNK].get(), std::min(CONTROL_READ_CHUNK, kept_ - at));
  blocks_.clear();
  blocks_.shrink_to_fit();
  kept_ = 0;
  return out;
}

std::size_t RequestReader::find_head_end(std::string_view bytes) {
  // Carries the match across reads, so a blank line split between two reads
  // is found without searching the kept bytes again.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == kHeadTerminator[terminator_matched_]) {
      if (++terminator_matched_ == kHeadTerminator.size()) return i + 1;
    } else {
      terminator_matched_ = bytes[i] == '\r' ? 1 : 0;
    }
  }
  return std::string_view::npos;
}

RequestReader::Status RequestReader::feed(std::string_view bytes) {
  if (status_ != Status::reading) return status_;
  if (!head_ended_) {
    std::size_t end = find_head_end(bytes);
    if (end == std::string_view::npos) {
      keep(bytes);
      // Tested only after a search that found nothing: a head may end in the
      // read that crosses the limit.
      if (kept_ > MAX_REQUEST_BYTES) status_ = Status::too_large;
      return status_;
    }
    keep(bytes.substr(0, end));
    finish_head();
    if (status_ != Status::reading) return status_;
    bytes.remove_prefix(end);
  }
  keep(bytes.substr(0, static_cast<std::size_t>(
                           std::min<std::uint64_t>(bytes.size(), head_.content_length - kept_))));
  if (kept_ == head_.content_length) {
    body_ = take_kept();
    status_ = Status::complete;
  }
  return status_;
}

void RequestReader::finish_head() {
  head_ended_ = true;
  head_ = parse_request_head(take_kept());
  // The size comes first, as for a head that never ends.
  if (head_.content_length > MAX_REQUEST_BYTES)
    status_ = Status::too_large;
  else if (head_.malformed)
    status_ = Status::malformed;
}

RequestReader::Status RequestReader::peer_closed() {
  // Still reading with a complete head means the body is short: whatever it
  // would parse to is not what the client announced.
  if (status_ == Status::reading) status_ = head_ended_ ? Status::malformed : Status::abandoned;
  return status_;
}

std::size_t RequestReader::held() const {
  return head_.held() + blocks_.size() * CONTROL_READ_CHUNK +
         (body_.empty() ? 0 : body_.capacity());
}

}  // namespace tw
