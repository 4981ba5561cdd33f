/*
 * One StopState is shared through shared_ptr by a move-only StopSender, every StopSignal copy and
 * every Registration, and each of its fields is read or written under its mutex. stop sets the
 * value and close sets closed; each then runs all callbacks under the lock, and neither acts once
 * the channel is closed. A StopSignal holding a state adds itself to receivers when constructed
 * and removes itself when destroyed or assigned over. A moved-from object holds no state, so its
 * destructor does nothing.
 */
#include "util/stop_signal.h"

#include <map>
#include <mutex>

namespace tw::detail {

// receivers counts the live StopSignal objects that hold this state. Ids grow from 1 and are never
// reused, so erasing one id cannot remove another's callback.
struct StopState {
  std::mutex mutex;
  bool value = false;
  bool closed = false;
  long receivers = 0;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;

  // Callbacks run under the mutex so that unregistering waits for a call in
  // progress; they are documented as short and must not re-enter.
  void notify_locked() {
    // std::map orders callbacks by id, so they run in registration order.
    for (auto& [id, callback] : callbacks) callback();
  }
};

}  // namespace tw::detail

namespace tw {

StopSender::StopSender() : state_(std::make_shared<detail::StopState>()) {}
StopSender::StopSender(StopSender&&) noexcept = default;
// The old channel is closed before this sender takes the other's state, so its receivers see
// closed().
StopSender& StopSender::operator=(StopSender&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}
StopSender::~StopSender() { close(); }

void StopSender::stop() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  // After close, stop leaves the value as it was, so stop_requested() can stay false on a closed
  // channel.
  if (state_->closed) return;
  state_->value = true;
  state_->notify_locked();
}

void StopSender::close() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return;
  state_->closed = true;
  state_->notify_locked();
}

StopSignal StopSender::signal() const { return StopSignal(state_); }

long StopSender::receiver_count() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mutex);
  return state_->receivers;
}

bool StopSender::is_sender_of(const StopSignal& signal) const {
  // The null check keeps a moved-from sender from matching a default signal, which also holds no
  // state.
  return state_ && state_ == signal.state_;
}

StopSignal::StopSignal(std::shared_ptr<detail::StopState> state) : state_(std::move(state)) {
  if (state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
  }
}
StopSignal::StopSignal(const StopSignal& other) : StopSignal(other.state_) {}
StopSignal& StopSignal::operator=(const StopSignal& other) {
  // The temporary copy counts itself, and the move-assignment then uncounts the old state. The
  // temporary is left empty, so its destructor changes nothing.
  if (this != &other) *this = StopSignal(other);
  return *this;
}
// The count travels with the state, so a move neither adds nor removes a receiver.
StopSignal::StopSignal(StopSignal&& other) noexcept : state_(std::move(other.state_)) {}
StopSignal& StopSignal::operator=(StopSignal&& other) noexcept {
  if (this != &other) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      --state_->receivers;
    }
    state_ = std::move(other.state_);
  }
  return *this;
}
StopSignal::~StopSignal() {
  if (state_) {
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
  }
}

bool StopSignal::stop_requested() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->value;
}

bool StopSignal::closed() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

StopSignal::Registration StopSignal::on_change(std::function<void()> on_change) const {
  Registration registration;
  if (!state_) return registration;
  std::lock_guard lock(state_->mutex);
  registration.state_ = state_;
  registration.id_ = state_->next_id++;
  // Under the lock, a signal that has already stopped or closed calls the callback once at once,
  // and any later change calls it again.
  if (state_->value || state_->closed) on_change();
  state_->callbacks.emplace(registration.id_, std::move(on_change));
  return registration;
}

StopSignal::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {}
StopSignal::Registration& StopSignal::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
  }
  return *this;
}
StopSignal::Registration::~Registration() { reset(); }

void StopSignal::Registration::reset() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->callbacks.erase(id_);
  // Dropping the state makes a second reset, or the destructor after a reset, do nothing.
  state_.reset();
}

}  // namespace tw
