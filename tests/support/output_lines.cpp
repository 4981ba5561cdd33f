#include "support/output_lines.h"

#include <cstdlib>
#include <string_view>

namespace tw::test {

OutputLines::OutputLines(ChildProcess& child) : shared_(std::make_shared<Shared>()) {
  child.read_stream(
      ChildStream::out,
      [shared = shared_](std::string_view data) {
        std::lock_guard lock(shared->mutex);
        shared->text.append(data);
        shared->changed.notify_all();
      },
      [shared = shared_] {
        std::lock_guard lock(shared->mutex);
        shared->ended = true;
        shared->changed.notify_all();
      });
  child.read_stream(ChildStream::err, [](std::string_view) {}, {});
}

std::optional<std::string> OutputLines::await(const std::string& prefix) {
  std::unique_lock lock(shared_->mutex);
  for (;;) {
    std::size_t start = 0;
    for (std::size_t end; (end = shared_->text.find('\n', start)) != std::string::npos;
         start = end + 1) {
      std::string_view line(shared_->text.data() + start, end - start);
      if (line.starts_with(prefix)) return std::string(line.substr(prefix.size()));
    }
    if (shared_->ended) return std::nullopt;
    shared_->changed.wait(lock);
  }
}

pid_t OutputLines::await_pid(const std::string& prefix) {
  auto rest = await(prefix);
  if (!rest || rest->empty()) return -1;
  char* end = nullptr;
  long value = std::strtol(rest->c_str(), &end, 10);
  return *end == '\0' && value > 0 ? static_cast<pid_t>(value) : -1;
}

ChildOutput read_until_end(ChildProcess& child) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    ChildOutput output;
    int ended = 0;
  };
  auto shared = std::make_shared<Shared>();
  auto end = [shared] {
    std::lock_guard lock(shared->mutex);
    ++shared->ended;
    shared->cv.notify_all();
  };
  for (ChildStream stream : {ChildStream::out, ChildStream::err}) {
    std::string ChildOutput::*text =
        stream == ChildStream::out ? &ChildOutput::out : &ChildOutput::err;
    child.read_stream(
        stream,
        [shared, text](std::string_view data) {
          std::lock_guard lock(shared->mutex);
          (shared->output.*text).append(data);
        },
        end);
  }
  std::unique_lock lock(shared->mutex);
  shared->cv.wait(lock, [&] { return shared->ended == 2; });
  return shared->output;
}

}  // namespace tw::test
