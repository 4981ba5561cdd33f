// Stands in for the program in the tests of what becomes of an agent when the
// program ends without a chance to clean up: it starts one agent (its
// arguments: the program and the agent's arguments) the way a runner does,
// from a thread of its own that waits for the agent for as long as it runs,
// and copies the agent's standard output to its own. Its first line is
// "agent {pid}". It never ends by itself: the test kills it.
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/process.h"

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
  (void)agent->finish();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  tw::ProcessSpec spec;
  spec.program = argv[1];
  spec.args.assign(argv + 2, argv + argc);
  std::thread run([&spec] { run_agent(spec); });
  run.join();
  // The agent ended on its own: keep standing until killed, like the program.
  for (;;) ::pause();
}
