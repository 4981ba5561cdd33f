// A watch of one boolean shared between the side that asks for a stop and the
// tasks that obey it. The sending side is move-only: destroying it closes the
// channel, which receivers also see. Receivers are cheap copies.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace tw {

namespace detail {
struct StopState;
}

class StopSignal;

// The side that stops. Destroying it (or calling close) closes the channel.
class StopSender {
 public:
  StopSender();
  StopSender(StopSender&&) noexcept;
  StopSender& operator=(StopSender&&) noexcept;
  StopSender(const StopSender&) = delete;
  StopSender& operator=(const StopSender&) = delete;
  ~StopSender();

  // Sets the value to true and wakes every waiter. Does nothing once closed.
  void stop();
  // Closes the channel: every waiter wakes and sees closed().
  void close();
  // A receiving side of this channel.
  StopSignal signal() const;
  // How many receivers are still alive.
  long receiver_count() const;

  // Whether `signal` is a receiving side of this very channel: lets a task
  // tell its own registration from a newer one under the same name.
  bool is_sender_of(const StopSignal& signal) const;

 private:
  std::shared_ptr<detail::StopState> state_;
};

// The side that is told to stop. A default-constructed signal never fires.
class StopSignal {
 public:
  StopSignal() = default;
  StopSignal(const StopSignal&);
  StopSignal& operator=(const StopSignal&);
  StopSignal(StopSignal&&) noexcept;
  StopSignal& operator=(StopSignal&&) noexcept;
  ~StopSignal();

  // The value: true once a stop was sent.
  bool stop_requested() const;
  // True once the sending side is gone.
  bool closed() const;
  // Either of the above: what waits treat as "stop now".
  bool should_stop() const { return stop_requested() || closed(); }

  // Keeps a callback registered while alive; destroying it unregisters and
  // waits for a call in progress to finish.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    void reset();

   private:
    friend class StopSignal;
    std::shared_ptr<detail::StopState> state_;
    std::uint64_t id_ = 0;
  };

  // Calls `on_change` whenever a stop is sent or the channel closes, on the
  // thread that did it, and at once when should_stop() is already true. The
  // callback must be short and must not register or unregister on this signal.
  [[nodiscard]] Registration on_change(std::function<void()> on_change) const;

 private:
  friend class StopSender;
  explicit StopSignal(std::shared_ptr<detail::StopState> state);
  std::shared_ptr<detail::StopState> state_;
};

}  // namespace tw
