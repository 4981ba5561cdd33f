/*
 * Gives each test a private temporary folder holding the behavior.json written by set_behavior and
 * the record.jsonl read by records. A bin subfolder of links to the fakes is placed first on PATH,
 * and the folder itself is exported as FAKE_AGENT_DIR. The destructor puts both variables back as
 * they were, unsetting any that were unset, and then removes the folder. The free functions read
 * /proc, and process_state supplies the state letter and parent that the dead, live and zombie
 * checks use.
 */
#include "support/fake_agents.h"

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tw::test {

namespace {

// The constructor links each of these names into the bin folder.
constexpr const char* kFakes[] = {"claude", "codex", "opencode"};

std::optional<std::string> get_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void restore_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

// The state letter of /proc/{pid}/stat and the parent, or none when gone.
std::optional<std::pair<char, int>> process_state(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!stat || !std::getline(stat, line)) return std::nullopt;
  // The command name in parentheses may itself contain spaces or ')', so parsing starts after the
  // last ')'. For example, "42 (a) b) S 1 ..." yields state 'S' and parent 1.
  auto close = line.rfind(')');
  // A line that ends at or just after ')' has no fields, so it is treated as a process that is
  // gone.
  if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
  std::istringstream rest(line.substr(close + 2));
  char state = 0;
  int ppid = 0;
  rest >> state >> ppid;
  return std::pair{state, ppid};
}

}  // namespace

FakeAgents::FakeAgents() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tw-fake-agents-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, so after success pattern holds the path of the
  // created folder.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  scratch_ = pattern;
  on_path_ = scratch_ / "bin";
  std::filesystem::create_directory(on_path_);
  for (const char* name : kFakes) install(name);
  // The old values are captured before either variable is changed, so the destructor can restore
  // them.
  old_path_ = get_env("PATH");
  old_dir_ = get_env("FAKE_AGENT_DIR");
  std::string path = on_path_.string();
  // With no PATH set, the new PATH is the bin folder alone.
  if (old_path_) path += ":" + *old_path_;
  ::setenv("PATH", path.c_str(), 1);
  ::setenv("FAKE_AGENT_DIR", scratch_.c_str(), 1);
}

FakeAgents::~FakeAgents() {
  restore_env("PATH", old_path_);
  restore_env("FAKE_AGENT_DIR", old_dir_);
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(scratch_, ignored);
}

std::filesystem::path FakeAgents::bin_dir() {
  // The path comes from a build-time macro, so it is the same for every instance and does not
  // depend on the scratch folder.
  return std::filesystem::path(TAMBERLOWICK_TEST_SUPPORT_DIR) / "fake_agents";
}

void FakeAgents::uninstall(const std::string& name) {
  // Removing a link that is already gone returns false instead of throwing, so uninstalling twice
  // does no harm.
  std::filesystem::remove(on_path_ / name);
}

void FakeAgents::install(const std::string& name) {
  // The fakes find their shared code through their real path.
  if (!std::filesystem::is_symlink(on_path_ / name))
    std::filesystem::create_symlink(bin_dir() / name, on_path_ / name);
}

void FakeAgents::set_behavior(const nlohmann::json& behavior) {
  // Each call truncates and rewrites the file, so only the last behavior applies.
  std::ofstream(scratch_ / "behavior.json") << behavior.dump();
}

std::vector<nlohmann::json> FakeAgents::records() const {
  std::vector<nlohmann::json> result;
  std::ifstream in(scratch_ / "record.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    // Blank lines are skipped, and a malformed line makes json::parse throw; a missing file gives
    // an empty vector.
    if (!line.empty()) result.push_back(nlohmann::json::parse(line));
  }
  return result;
}

bool FakeAgents::await_records(std::size_t count) const {
  // Makes 1000 checks 10 ms apart, about 10 s plus reading time, and each check rereads the whole
  // file.
  for (int i = 0; i < 1000; ++i) {
    if (records().size() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::vector<int> FakeAgents::live_processes() const {
  return live_processes_with_env("FAKE_AGENT_DIR=" + scratch_.string());
}

std::string decode_hex(const std::string& hex) {
  std::string bytes;
  // Reads pairs of hex digits and drops an odd trailing digit, so "41420" gives "AB"; stoi throws
  // on a pair that is not hex.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

bool process_is_dead_now(int pid) {
  auto state = process_state(pid);
  if (!state) return true;
  if (state->first == 'X') return true;
  // A zombie whose parent is this process still counts as alive, since only this process can reap
  // it; 'X' always counts as dead.
  return state->first == 'Z' && state->second != ::getpid();
}

bool process_is_dead(int pid) {
  // Makes 500 checks 10 ms apart, about 5 s.
  for (int i = 0; i < 500; ++i) {
    if (process_is_dead_now(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the kill is landing
  }
  return false;
}

std::vector<int> live_processes_with_env(const std::string& entry) {
  std::vector<int> found;
  for (const auto& proc_entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = proc_entry.path().filename().string();
    // Only all-digit names in /proc are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    int pid = std::stoi(name);
    if (pid == ::getpid()) continue;
    std::ifstream in(proc_entry.path() / "environ", std::ios::binary);
    std::string variable;
    bool carries = false;
    while (std::getline(in, variable, '\0')) carries = carries || variable == entry;
    auto state = process_state(pid);
    // The state is read after the environment, so a process that ended in between is dropped.
    if (carries && state && state->first != 'Z' && state->first != 'X') found.push_back(pid);
  }
  return found;
}

int own_zombie_count() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto state = process_state(std::stoi(name));
    // Counts only zombies whose parent is this process.
    if (state && state->first == 'Z' && state->second == ::getpid()) ++count;
  }
  return count;
}

}  // namespace tw::test
