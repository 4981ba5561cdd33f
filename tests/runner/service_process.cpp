/*
 * Runs a benchmark's fake service in a forked child that is joined to the parent by two pipes. The
 * child writes lines on one pipe, and the parent closing the other pipe is the child's signal to
 * stop. seed_agents writes the service address and then one key per agent, and read_seeded reads
 * those lines back in the same order. In the child, stop_asked polls the stop pipe; in the parent,
 * the destructor closes that pipe and then reaps the child.
 */
#include "runner/service_process.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace tw::bench {

std::string alias_of(int index) {
  return "agente-" + std::to_string(index);
}

std::string conversation_of(int index) {
  return "c-" + std::to_string(index);
}

bool seed_agents(test::FakeService& service, int count, int out) {
  std::ostringstream seeded;
  seeded << service.base_url() << "\n";
  // For a count of 3, the output is the address and then three keys, each ending in a line feed;
  // agent i is the only member of its own conversation c-i.
  for (int i = 0; i < count; ++i) {
    seeded << service.add_agent(alias_of(i)) << "\n";
    service.add_conversation({.id = conversation_of(i),
                              .title = "Conversación " + std::to_string(i),
                              .members = {alias_of(i)}});
  }
  return write_all(out, seeded.str());
}

ServiceProcess::ServiceProcess(const std::function<void(int out, int in)>& serve) {
  int to_parent[2];
  int to_child[2];
  // If either pipe fails, pid_ stays -1, so started() reports false and the destructor waits for
  // nothing.
  if (pipe(to_parent) != 0) return;
  if (pipe(to_child) != 0) {
    close(to_parent[0]);
    close(to_parent[1]);
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    close(to_parent[0]);
    close(to_child[1]);
    serve(to_parent[1], to_child[0]);
    // _exit keeps the child from running the parent's static destructors and flushing stdio
    // buffers it inherited.
    _exit(0);
  }
  close(to_parent[1]);
  close(to_child[0]);
  to_child_ = to_child[1];
  from_child_ = fdopen(to_parent[0], "r");
}

ServiceProcess::~ServiceProcess() {
  stop();
  if (from_child_) std::fclose(from_child_);
  if (pid_ > 0) waitpid(pid_, nullptr, 0);
}

std::string ServiceProcess::read_line() {
  std::string line;
  if (!from_child_) return line;
  // Stops at EOF as well as at a line feed, so a last line without a line feed is still returned,
  // and every call after the child closes its end returns "".
  for (int c; (c = std::fgetc(from_child_)) != EOF && c != '\n';)
    line.push_back(static_cast<char>(c));
  return line;
}

SeededService ServiceProcess::read_seeded(int count) {
  SeededService seeded{read_line(), {}};
  for (int i = 0; i < count; ++i) seeded.keys.push_back(read_line());
  return seeded;
}

void ServiceProcess::stop() {
  // to_child_ is set to -1 after closing, so a second call, as from the destructor, does nothing.
  if (to_child_ < 0) return;
  close(to_child_);
  to_child_ = -1;
}

bool stop_asked(int in, std::chrono::milliseconds wait) {
  pollfd watched{in, POLLIN, 0};
  if (poll(&watched, 1, static_cast<int>(wait.count())) <= 0) return false;
  char byte;
  // Readable input followed by a read of 0 (end of file) or an error means stop; a byte actually
  // read is discarded and the result is false.
  return read(in, &byte, 1) <= 0;
}

bool write_all(int out, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    ssize_t n = write(out, text.data() + sent, text.size() - sent);
    // A write that fails or makes no progress ends the loop with false.
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

double resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) * 1024.0;
  return 0;
}

}  // namespace tw::bench
