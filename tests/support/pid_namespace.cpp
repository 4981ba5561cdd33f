#include "support/pid_namespace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/output_lines.h"

namespace tw::test {

namespace {

constexpr const char* kInside = "TAMBERLOWICK_TEST_OWN_PID_NAMESPACE";

// The last id on the "NSpid" line of /proc/PID/status.
pid_t innermost_id(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("NSpid:")) continue;
    auto last = line.find_last_of(" \t");
    return last == std::string::npos ? -1 : std::atoi(line.c_str() + last + 1);
  }
  return -1;
}

}  // namespace

std::optional<NamespaceRun> rerun_in_own_pid_namespace() {
  if (std::getenv(kInside) != nullptr) return std::nullopt;
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter =
      std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // The shell does not exec the test (a command follows it), so it stays
  // the namespace's init.
  auto run = ChildProcess::start({"/usr/bin/unshare",
                                  {"--pid", "--fork", "--mount-proc", "--kill-child", "/bin/sh",
                                   "-c", "\"$@\"; exit $?", "sh", self, filter},
                                  "",
                                  {{kInside, "1"}}});
  if (!run) throw std::runtime_error(run.error());
  ChildOutput output = read_until_end(*run);
  // The end of its output is not its exit: its own status, waited for with
  // only a guard against a hang.
  auto status = run->finish(real_clock(), real_clock().now() + std::chrono::minutes(5));
  return NamespaceRun{status.value_or(-1), output.out + output.err};
}

pid_t outer_pid(unsigned long long pid_namespace, pid_t inner) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat info {};
    if (::stat(("/proc/" + name + "/ns/pid").c_str(), &info) != 0) continue;
    if (info.st_ino == pid_namespace && innermost_id(name) == inner) return std::stoi(name);
  }
  return -1;
}

}  // namespace tw::test
