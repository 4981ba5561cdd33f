// The removals of agents, under way and begun, by alias. A removal drops an
// agent's settings, then deletes its key, and the key delete can wait minutes
// on a locked keyring; what writes an agent and stores its key (a save, a
// connection) or starts it must know whether a removal landed while it
// worked, and must not store a key that an earlier removal still deletes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace tw {

class AgentRemovals {
 public:
  // A moment in the order of removals, to compare them with.
  using Mark = std::uint64_t;

  // One removal, under way from begin() until this ends (destroyed or moved
  // from into one that is destroyed).
  class Removal {
   public:
    Removal(AgentRemovals& removals, std::string alias);
    Removal(Removal&& other) noexcept;
    Removal(const Removal&) = delete;
    Removal& operator=(const Removal&) = delete;
    Removal& operator=(Removal&&) = delete;
    ~Removal();

   private:
    AgentRemovals* removals_;
    std::string alias_;
  };

  // Call before the removal changes anything; keep it until its key is deleted.
  [[nodiscard]] Removal begin(const std::string& alias);

  // Now, in the order of removals.
  Mark mark() const;
  // Whether a removal of `alias` began after `since`.
  bool began_since(const std::string& alias, Mark since) const;
  // Whether a removal of `alias` was under way at any moment from `since`
  // until now, also one that began before it.
  bool under_way_since(const std::string& alias, Mark since) const;
  // Waits until no removal of `alias` is under way. A removal always ends
  // (its key delete ignores every failure), so this needs no limit.
  void await_none_under_way(const std::string& alias) const;

 private:
  struct Record {
    Mark began = 0;  // when the last removal began
    Mark ended = 0;  // when the last removal ended
    int under_way = 0;
  };

  void end(const std::string& alias);

  mutable std::mutex mutex_;
  mutable std::condition_variable ended_;
  Mark count_ = 0;
  // One record per alias ever removed: a handful in the life of the program.
  std::map<std::string, Record, std::less<>> records_;
};

}  // namespace tw
