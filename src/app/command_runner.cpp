/*
 * Runs posted jobs one at a time, in post order, on a single command thread, and runs each spawned
 * task on a thread of its own. All of this is coordinated through one Shared block guarded by one
 * mutex and one condition variable. post and spawn add work, command_loop takes jobs off the
 * deque, and every thread reports its end by changing the shared state and notifying. wait_idle
 * and shutdown both wait on that notification. The destructor and shutdown each set stopping and
 * clear the queue, but only shutdown bounds its wait and detaches threads that have not ended.
 */
#include "app/command_runner.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace tw {

struct CommandRunner::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::function<void()>> jobs;
  // Set while a job has been taken off the deque but has not ended, so that wait_idle is not
  // misled by an empty deque.
  bool job_running = false;
  bool stopping = false;
  std::size_t running_tasks = 0;
};

struct CommandRunner::Task {
  std::thread thread;
  std::shared_ptr<bool> finished;  // guarded by the shared mutex
};

CommandRunner::CommandRunner()
    : shared_(std::make_shared<Shared>()),
      command_thread_([shared = shared_] { command_loop(shared); }) {}

CommandRunner::~CommandRunner() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    shared_->jobs.clear();
  }
  shared_->changed.notify_all();
  if (command_thread_.joinable()) command_thread_.join();
  // Tasks are moved out under the lock and joined outside it, because a finishing task must take
  // the mutex to report its end.
  std::list<Task> tasks;
  {
    std::lock_guard lock(shared_->mutex);
    tasks.swap(tasks_);
  }
  for (auto& task : tasks) {
    if (task.thread.joinable()) task.thread.join();
  }
}

void CommandRunner::post(std::function<void()> job) {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopping) return;
    shared_->jobs.push_back(std::move(job));
  }
  shared_->changed.notify_all();
}

void CommandRunner::spawn(std::function<void()> task) {
  std::lock_guard lock(shared_->mutex);
  if (shared_->stopping) return;
  // Spawning joins and drops tasks that have already finished, so tasks_ does not grow with ended
  // threads.
  reap_finished_tasks();
  auto finished = std::make_shared<bool>(false);
  ++shared_->running_tasks;
  tasks_.push_back(
      Task{std::thread([shared = shared_, finished, task = std::move(task)]() mutable {
             try {
               task();
             } catch (...) {
               // A task answers its own call; nothing may leave the thread.
             }
             task = nullptr;  // its captures (the reply above all) go before the end is reported
             std::lock_guard lock(shared->mutex);
             *finished = true;
             --shared->running_tasks;
             shared->changed.notify_all();
           }),
           finished});
}

void CommandRunner::reap_finished_tasks() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (*it->finished) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void CommandRunner::command_loop(const std::shared_ptr<Shared>& shared) {
  std::unique_lock lock(shared->mutex);
  for (;;) {
    shared->changed.wait(lock, [&] { return shared->stopping || !shared->jobs.empty(); });
    if (shared->stopping) return;
    auto job = std::move(shared->jobs.front());
    shared->jobs.pop_front();
    shared->job_running = true;
    lock.unlock();
    try {
      job();
    } catch (...) {
      // Every job answers its own call; an escape must not end the thread.
    }
    // The job's captures are destroyed before the lock is retaken and before job_running is
    // cleared, so a waiter sees idle only after they are gone.
    job = nullptr;
    lock.lock();
    shared->job_running = false;
    shared->changed.notify_all();
  }
}

void CommandRunner::wait_idle() {
  std::unique_lock lock(shared_->mutex);
  shared_->changed.wait(lock, [this] {
    return shared_->jobs.empty() && !shared_->job_running && shared_->running_tasks == 0;
  });
}

bool CommandRunner::shutdown(std::chrono::milliseconds limit) {
  std::unique_lock lock(shared_->mutex);
  shared_->stopping = true;
  shared_->jobs.clear();
  shared_->changed.notify_all();
  const bool ended = shared_->changed.wait_for(
      lock, limit, [this] { return !shared_->job_running && shared_->running_tasks == 0; });
  // Read while still locked: a job still running after the limit means the command thread is
  // detached instead of joined.
  const bool command_busy = shared_->job_running;
  // Whatever is still blocked (on a keyring prompt, say) is left to the
  // process exit; the threads hold the shared state themselves.
  for (auto& task : tasks_) {
    if (*task.finished) {
      task.thread.join();
    } else {
      task.thread.detach();
    }
  }
  tasks_.clear();
  lock.unlock();
  if (command_thread_.joinable()) {
    if (command_busy) {
      command_thread_.detach();
    } else {
      command_thread_.join();
    }
  }
  return ended;
}

}  // namespace tw
