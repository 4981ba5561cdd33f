#include "runner/agent_removals.h"

#include <utility>

namespace tw {

AgentRemovals::Removal::Removal(AgentRemovals& removals, std::string alias)
    : removals_(&removals), alias_(std::move(alias)) {}

AgentRemovals::Removal::Removal(Removal&& other) noexcept
    : removals_(std::exchange(other.removals_, nullptr)), alias_(std::move(other.alias_)) {}

AgentRemovals::Removal::~Removal() {
  if (removals_ != nullptr) removals_->end(alias_);
}

AgentRemovals::Removal AgentRemovals::begin(const std::string& alias) {
  {
    std::lock_guard lock(mutex_);
    Record& record = records_[alias];
    record.began = ++count_;
    ++record.under_way;
  }
  return Removal(*this, alias);
}

void AgentRemovals::end(const std::string& alias) {
  {
    std::lock_guard lock(mutex_);
    Record& record = records_.find(alias)->second;  // made by begin()
    record.ended = ++count_;
    --record.under_way;
  }
  ended_.notify_all();
}

AgentRemovals::Mark AgentRemovals::mark() const {
  std::lock_guard lock(mutex_);
  return count_;
}

bool AgentRemovals::began_since(const std::string& alias, Mark since) const {
  std::lock_guard lock(mutex_);
  auto record = records_.find(alias);
  return record != records_.end() && record->second.began > since;
}

bool AgentRemovals::under_way_since(const std::string& alias, Mark since) const {
  std::lock_guard lock(mutex_);
  auto found = records_.find(alias);
  if (found == records_.end()) return false;
  const Record& record = found->second;
  return record.under_way > 0 || record.began > since || record.ended > since;
}

void AgentRemovals::await_none_under_way(const std::string& alias) const {
  std::unique_lock lock(mutex_);
  ended_.wait(lock, [&] {
    auto record = records_.find(alias);
    return record == records_.end() || record->second.under_way == 0;
  });
}

}  // namespace tw
