// How the program ends. A window close or a termination signal only starts the
// end: it must never wait on the window's thread. After the event loop the
// remaining steps wait a bounded time each, so runners can say "offline" and
// threads can end, and then the caller ends the process with _exit past
// whatever still blocks (a keyring unlock prompt can take minutes), instead of
// running destructors under live threads.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "runner/registry.h"
#include "util/stop_signal.h"

namespace tw {

// Deletes the descriptor at `path` when it names process `pid`; a descriptor of
// another process (a second copy started without a session bus) is left alone,
// and a missing or unreadable one is fine. Errors are dropped.
void remove_descriptor_if_ours(const std::filesystem::path& path, long pid);

// Runs `work` on a thread of its own and waits at most `limit` for it; whether
// it ended in time. A late `work` keeps running on its detached thread.
bool run_with_limit(std::function<void()> work, std::chrono::milliseconds limit);

struct ExitParts {
  AgentRegistry& registry;
  // The application's shutdown token.
  StopSender& shutdown;
  // "control.json" of this run; empty when the application-data folder is unknown.
  std::filesystem::path control_json;
  // Joins the control server's threads; may block. Empty when none was started.
  std::function<void()> join_server;
  long pid;
};

class ExitSequence {
 public:
  static constexpr std::chrono::seconds kRunnersLimit{3};
  static constexpr std::chrono::seconds kThreadsLimit{2};
  static constexpr std::chrono::seconds kServerLimit{2};

  explicit ExitSequence(ExitParts parts);
  ExitSequence(const ExitSequence&) = delete;
  ExitSequence& operator=(const ExitSequence&) = delete;
  ~ExitSequence();

  // The close of the window or a termination signal, on the window's thread.
  // Deletes the descriptor when it is ours and sends stop to every runner from
  // a thread of its own (the registry lock may be held across a keyring read);
  // waits for nothing. Only the first call acts; whether this one did.
  bool close_requested();
  // After the event loop: waits up to 3 s for the runners to end, fires the
  // shutdown token, joins the registry's threads (2 s) and the control
  // server's (2 s), and deletes the descriptor again. Idempotent.
  void finish();

 private:
  ExitParts parts_;
  std::mutex mutex_;
  bool closing_ = false;
  bool finished_ = false;
  std::thread stopper_;
};

}  // namespace tw
