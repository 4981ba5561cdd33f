#include "desktop/exit_sequence.h"

#include <condition_variable>
#include <memory>
#include <system_error>

#include "platform/private_files.h"
#include "util/json.h"

namespace tw {

void remove_descriptor_if_ours(const std::filesystem::path& path, long pid) {
  if (path.empty()) return;
  const auto text = read_file(path);
  if (!text) return;
  const auto value = json_parse(*text);
  if (!value || json_i64(*value, "pid") != pid) return;
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

bool run_with_limit(std::function<void()> work, std::chrono::milliseconds limit) {
  struct Done {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  try {
    std::thread([done, work = std::move(work)] {
      try {
        work();
      } catch (...) {
        // Ending is all that counts here.
      }
      std::lock_guard lock(done->mutex);
      done->done = true;
      done->changed.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  std::unique_lock lock(done->mutex);
  return done->changed.wait_for(lock, limit, [&] { return done->done; });
}

ExitSequence::ExitSequence(ExitParts parts) : parts_(std::move(parts)) {}

ExitSequence::~ExitSequence() {
  // Only tests get here: the program leaves through _exit.
  if (stopper_.joinable()) stopper_.join();
}

bool ExitSequence::close_requested() {
  {
    std::lock_guard lock(mutex_);
    if (closing_) return false;
    closing_ = true;
  }
  remove_descriptor_if_ours(parts_.control_json, parts_.pid);
  try {
    stopper_ = std::thread([&registry = parts_.registry] {
      try {
        registry.stop_all();
      } catch (...) {
        // Nothing more can be done for a runner that will not hear the stop;
        // the shutdown token still ends it.
      }
    });
  } catch (const std::system_error&) {
    // No thread: the shutdown token after the loop still ends every runner.
  }
  return true;
}

void ExitSequence::finish() {
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
  }
  close_requested();
  try {
    parts_.registry.wait_all_ended(kRunnersLimit);
  } catch (...) {
  }
  parts_.shutdown.stop();
  try {
    parts_.registry.join_all(kThreadsLimit);
  } catch (...) {
  }
  if (parts_.join_server) run_with_limit(parts_.join_server, kServerLimit);
  remove_descriptor_if_ours(parts_.control_json, parts_.pid);
}

}  // namespace tw
