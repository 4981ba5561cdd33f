// Stands in for the program in the tests of what becomes of an agent when the
// program ends without a chance to clean up: it starts one agent (its
// arguments: the program and the agent's arguments) the way a runner does,
// from a thread of its own that waits for the agent for as long as it runs,
// and copies the agent's standard output to its own. Its first line is
// "agent {pid}". It never ends by itself: the test kills it.
//
// With "--sweep" before the agent's program it first sweeps, as the
// program's start does, what runs of ended instances of its namespace left,
// and writes "swept {count}" first. Tests give it that option only inside a
// PID namespace of their own, so it never sweeps the whole machine.
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/process_tree.h"

namespace {

void write_out(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void run_agent(const tw::ProcessSpec& spec) {
  auto agent = tw::ChildProcess::start(spec);
  if (!agent) {
    write_out("error " + agent.error() + "\n");
    return;
  }
  write_out("agent " + std::to_string(agent->pid()) + "\n");
  agent->read_stream(tw::ChildStream::out, write_out, {});
  agent->read_stream(tw::ChildStream::err, [](std::string_view) {}, {});
  // Waits for the agent as a run does, on the thread that started it.
  std::mutex mutex;
  std::condition_variable changed;
  bool exited = false;
  auto on_exit = agent->exited().on_change([&] {
    std::lock_guard lock(mutex);
    exited = true;
    changed.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return exited || agent->exited().should_stop(); });
  }
  (void)agent->end_now();  // it has exited: this ends what it left
}

}  // namespace

int main(int argc, char** argv) {
  tw::forget_inherited_run_marker();  // as the program does
  int first = 1;
  if (argc > first && std::string_view(argv[first]) == "--sweep") {
    ++first;
    write_out("swept " + std::to_string(tw::sweep_orphaned_runs(tw::this_space_sweep_scope())) +
              "\n");
  }
  if (argc <= first) return 2;
  tw::ProcessSpec spec;
  spec.program = argv[first];
  spec.args.assign(argv + first + 1, argv + argc);
  std::thread run([&spec] { run_agent(spec); });
  run.join();
  // The agent ended on its own: keep standing until killed, like the program.
  for (;;) ::pause();
}
