// The fake orchestration service of the agent benchmarks, run in a child
// process so that neither its work nor its memory is counted as the agents'.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "support/fake_service.h"

namespace tw::bench {

// A benchmark's agent of index i is "agente-{i}", alone with the account's
// owner in its conversation "c-{i}".
std::string alias_of(int index);
std::string conversation_of(int index);

// What the child tells first: the service's address and the agents' keys.
struct SeededService {
  std::string server;
  std::vector<std::string> keys;  // by agent index
};

// In the child: registers `count` agents, each with its conversation, and
// writes the service's address and then their keys, one a line, to `out`;
// false when they could not be written.
bool seed_agents(test::FakeService& service, int count, int out);

class ServiceProcess {
 public:
  // Forks before the benchmark starts any thread of its own. `serve` runs in
  // the child with the descriptor it writes its lines to and the one whose
  // end tells it to stop; the child exits when `serve` returns.
  explicit ServiceProcess(const std::function<void(int out, int in)>& serve);
  // Stops the child and waits for it.
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // The child's next line, without its line feed; empty once it wrote no more.
  std::string read_line();
  // What seed_agents() wrote for `count` agents.
  SeededService read_seeded(int count);
  // Tells the child to stop (its input reaches its end).
  void stop();
  // Whether the child's process is running.
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  std::FILE* from_child_ = nullptr;
};

// In the child: waits up to `wait` for the parent's word; true once the
// descriptor `in` has reached its end (the parent asked to stop).
bool stop_asked(int in, std::chrono::milliseconds wait);

// Writes `text` whole to `out`; false when it could not.
bool write_all(int out, const std::string& text);

// This process's resident memory (VmRSS), in bytes.
double resident_bytes();

}  // namespace tw::bench
