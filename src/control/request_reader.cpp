#include "control/request_reader.h"

#include <algorithm>
#include <limits>

#include "util/text.h"
#include "util/utf8.h"

namespace tw {

namespace {

constexpr std::string_view kHeadTerminator = "\r\n\r\n";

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
    std::string name = ascii_lower(std::string(trim(raw_name)));
    bool repeated = head.headers.contains(name) && (name == "host" || name == "content-length");
    if (repeated || raw_name.find('\0') != std::string_view::npos) head.malformed = true;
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

void RequestReader::append(std::string_view bytes) {
  // Grown by whole chunks rather than doubled: a vector reserves exactly.
  std::size_t needed = buffer_.size() + bytes.size();
  if (needed > buffer_.capacity())
    buffer_.reserve((needed + CONTROL_READ_CHUNK - 1) / CONTROL_READ_CHUNK * CONTROL_READ_CHUNK);
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

RequestReader::Status RequestReader::feed(std::string_view bytes) {
  if (status_ != Status::reading) return status_;
  append(bytes);
  if (head_end_ == 0) {
    // Resume where the last search stopped: a terminator split across two
    // reads starts at most three bytes before the new ones.
    std::size_t from = searched_ >= 3 ? searched_ - 3 : 0;
    std::size_t at = received().find(kHeadTerminator, from);
    if (at == std::string::npos) {
      searched_ = buffer_.size();
      if (buffer_.size() > MAX_REQUEST_BYTES) status_ = Status::too_large;
      return status_;
    }
    head_end_ = at + kHeadTerminator.size();
    finish_head();
    if (status_ != Status::reading) return status_;
  }
  if (buffer_.size() - head_end_ >= content_length_) status_ = Status::complete;
  return status_;
}

void RequestReader::finish_head() {
  head_ = parse_request_head(utf8_lossy(received().substr(0, head_end_)));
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
  if (status_ == Status::reading) status_ = head_end_ == 0 ? Status::abandoned : Status::malformed;
  return status_;
}

std::string_view RequestReader::body() const {
  if (head_end_ == 0) return {};
  std::string_view rest = received().substr(head_end_);
  return rest.substr(
      0, static_cast<std::size_t>(std::min<std::uint64_t>(content_length_, rest.size())));
}

}  // namespace tw
