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

}  // namespace

const std::string* RequestHead::header(const std::string& name) const {
  auto found = headers.find(name);
  return found == headers.end() ? nullptr : &found->second;
}

RequestHead parse_request_head(std::string_view head_text) {
  RequestHead head;
  bool first = true;
  std::size_t start = 0;
  while (start <= head_text.size()) {
    std::size_t end = head_text.find("\r\n", start);
    if (end == std::string_view::npos) end = head_text.size();
    std::string_view line = head_text.substr(start, end - start);
    start = end + 2;
    if (first) {
      head.request_line = std::string(line);
      head.malformed = line.find('\0') != std::string_view::npos;
      first = false;
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view raw_name = line.substr(0, colon);
    if (raw_name.find('\0') != std::string_view::npos) head.malformed = true;
    std::string name = ascii_lower(std::string(trim(raw_name)));
    if (!looked_at(name)) continue;
    if ((name == "host" || name == "content-length") && head.headers.contains(name))
      head.malformed = true;
    head.headers[std::move(name)] = std::string(trim(line.substr(colon + 1)));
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
  keep(bytes.substr(
      0, static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), content_length_ - kept_))));
  if (kept_ == content_length_) {
    body_ = take_kept();
    status_ = Status::complete;
  }
  return status_;
}

void RequestReader::finish_head() {
  head_ended_ = true;
  head_ = parse_request_head(utf8_lossy(take_kept()));
  const std::string* length = head_.header("content-length");
  content_length_ = length ? parse_content_length(*length) : 0;
  // The size comes first, as for a head that never ends.
  if (content_length_ > MAX_REQUEST_BYTES)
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
  return blocks_.size() * CONTROL_READ_CHUNK + (body_.empty() ? 0 : body_.capacity());
}

}  // namespace tw
