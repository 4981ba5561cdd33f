/*
 * Moves hand a share's bytes to the target and zero the source, so only one share ever gives them
 * back. Moving into a share first returns its old bytes, and set changes the budget's total by the
 * difference.
 */
#include "control/request_budget.h"

#include <utility>

namespace tw {

RequestBudget::Share::Share(Share&& other) noexcept
    : budget_(other.budget_), bytes_(std::exchange(other.bytes_, 0)) {}

RequestBudget::Share& RequestBudget::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    set(0);
    budget_ = other.budget_;
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void RequestBudget::Share::set(std::size_t bytes) {
  budget_->held_ = budget_->held_ - bytes_ + bytes;
  bytes_ = bytes;
}

}  // namespace tw
