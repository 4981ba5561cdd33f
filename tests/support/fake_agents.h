// Test harness for the fake command-line agents in fake_agents/ ("claude",
// "codex", "opencode"): puts them first on PATH, scripts what they do and reads
// back what each run saw. One instance per test; it changes this process's
// environment (PATH, FAKE_AGENT_DIR) and restores it when destroyed. PATH
// gets a folder of this test's own that links to the fakes, so a test can take
// one off PATH without touching the environment again while threads run.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tw::test {

class FakeAgents {
 public:
  FakeAgents();
  ~FakeAgents();
  FakeAgents(const FakeAgents&) = delete;
  FakeAgents& operator=(const FakeAgents&) = delete;

  // The folder holding the fake executables.
  static std::filesystem::path bin_dir();
  // A private temporary folder for this test (removed at the end).
  const std::filesystem::path& scratch() const { return scratch_; }

  // What the next runs do (see fake_agents/fake_agent.py for the keys).
  void set_behavior(const nlohmann::json& behavior);
  // Takes the fake `name` off PATH, as on a computer without it, or puts it
  // back. A real program of that name later on PATH would still be found.
  void uninstall(const std::string& name);
  void install(const std::string& name);
  // One record per run so far, in order.
  std::vector<nlohmann::json> records() const;
  // Blocks until at least `count` runs were recorded (a real 10 s at most).
  bool await_records(std::size_t count) const;
  // Every live process started by a fake agent of this test (all carry its
  // FAKE_AGENT_DIR), as found in /proc.
  std::vector<int> live_processes() const;

 private:
  std::filesystem::path scratch_;
  std::filesystem::path on_path_;  // the links to the fakes, first on PATH
  std::optional<std::string> old_path_;
  std::optional<std::string> old_dir_;
};

// The bytes of a record's "stdin_hex".
std::string decode_hex(const std::string& hex);

// True when `pid` is no longer running: gone, or a zombie waiting for a parent
// other than this process (waits a real 5 s at most for a kill to land).
bool process_is_dead(int pid);
// The same, at once: for a process that must still be alive.
bool process_is_dead_now(int pid);

// Live processes (zombies left out) whose environment holds exactly the
// "NAME=value" entry `entry`, as found in /proc.
std::vector<int> live_processes_with_env(const std::string& entry);

// How many zombie children this process has.
int own_zombie_count();

}  // namespace tw::test
