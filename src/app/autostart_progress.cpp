#include "app/autostart_progress.h"

#include <algorithm>

namespace tw {

AutostartProgress::AutostartProgress(std::vector<std::string> aliases)
    : left_(std::move(aliases)), over_(left_.empty()) {}

void AutostartProgress::reached(std::string_view alias) {
  std::vector<HandOn> due;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find(left_.begin(), left_.end(), alias);
    if (it != left_.end()) left_.erase(it);
    due = due_hand_ons();
  }
  changed_.notify_all();
  hand_on(due);
}

void AutostartProgress::finish() {
  std::vector<HandOn> due;
  {
    std::lock_guard lock(mutex_);
    left_.clear();
    over_ = true;
    due = due_hand_ons();
  }
  changed_.notify_all();
  hand_on(due);
}

bool AutostartProgress::pending(std::string_view alias) const {
  return !over_ && std::find(left_.begin(), left_.end(), alias) != left_.end();
}

void AutostartProgress::wait_for(std::string_view alias) {
  std::unique_lock lock(mutex_);
  if (!pending(alias)) return;
  ++waiters_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return !pending(alias); });
  --waiters_;
}

bool AutostartProgress::hold(std::string_view alias, std::function<void()> command, Post post,
                             Refuse refuse) {
  {
    std::lock_guard lock(mutex_);
    auto held = held_.find(alias);
    if (held == held_.end()) {
      if (!pending(alias)) return false;
      held = held_.emplace(std::string(alias), Held{.post = std::move(post)}).first;
    }
    held->second.commands.push_back({std::move(command), std::move(refuse)});
    ++waiters_;
  }
  changed_.notify_all();
  return true;
}

std::vector<AutostartProgress::HandOn> AutostartProgress::due_hand_ons() {
  std::vector<HandOn> due;
  for (auto& [alias, held] : held_) {
    if (held.handed_on || pending(alias)) continue;
    held.handed_on = true;
    due.push_back({held.post, alias});
  }
  return due;
}

void AutostartProgress::hand_on(std::vector<HandOn>& due) noexcept {
  for (auto& [post, alias] : due) {
    try {
      // The queue runs the job on the thread that holds, so no later command
      // for the alias can slip in before the held ones.
      post([this, alias] { run_held(alias); });
    } catch (...) {
      // The queue could not take the job (out of memory): the commands would
      // otherwise wait for ever, and every later one for the alias behind
      // them.
      refuse_held(alias);
    }
  }
}

void AutostartProgress::refuse_held(const std::string& alias) noexcept {
  decltype(held_)::node_type held;
  {
    std::lock_guard lock(mutex_);
    auto found = held_.find(alias);
    if (found == held_.end()) return;
    waiters_ -= found->second.commands.size();
    held = held_.extract(found);  // the alias's commands run at once from here on
  }
  changed_.notify_all();
  for (auto& command : held.mapped().commands) {
    try {
      if (command.refuse)
        command.refuse("No se pudo retomar la orden para «" + alias + "». Vuelve a intentarlo.");
    } catch (...) {
      // Out of memory: this command goes unanswered; the next one is still tried.
    }
  }
}

void AutostartProgress::run_held(const std::string& alias) {
  for (;;) {
    std::function<void()> command;
    {
      std::lock_guard lock(mutex_);
      auto held = held_.find(alias);
      if (held == held_.end()) return;
      if (held->second.commands.empty()) {
        held_.erase(held);  // the alias's commands run at once from here on
        return;
      }
      command = std::move(held->second.commands.front().run);
      held->second.commands.pop_front();
      --waiters_;
    }
    try {
      command();
    } catch (...) {
      // Each command answers its own call; the next one still runs.
    }
  }
}

bool AutostartProgress::await_waiters(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return waiters_ >= count; });
}

}  // namespace tw
