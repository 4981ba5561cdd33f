// What the requests still being read hold, counted across every connection
// against one budget. A peer needs no token to open connections and send
// heads that never end, and each may hold up to 64 KiB until its read limit:
// bounded per connection only, memory would grow with the descriptor limit.
// Used by the server's thread alone.
#pragma once

#include <cstddef>

namespace tw {

class RequestBudget {
 public:
  explicit RequestBudget(std::size_t limit) : limit_(limit) {}
  RequestBudget(const RequestBudget&) = delete;
  RequestBudget& operator=(const RequestBudget&) = delete;

  std::size_t held() const { return held_; }
  bool exceeded() const { return held_ > limit_; }

  // One connection's part of the total; given back when the share goes.
  class Share {
   public:
    explicit Share(RequestBudget& budget) : budget_(&budget) {}
    Share(Share&& other) noexcept;
    Share& operator=(Share&& other) noexcept;
    ~Share() { set(0); }

    // What the connection holds now.
    void set(std::size_t bytes);
    std::size_t bytes() const { return bytes_; }

   private:
    RequestBudget* budget_;
    std::size_t bytes_ = 0;
  };

 private:
  std::size_t limit_;
  std::size_t held_ = 0;
};

}  // namespace tw
