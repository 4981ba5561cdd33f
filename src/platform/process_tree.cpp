#include "platform/process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string_view>
#include <utility>

#include "platform/file_descriptor.h"

namespace tw {

namespace {

// A process that keeps being found (a fork loop) cannot hold the kill for ever.
constexpr int kMaxSearchRounds = 32;

std::optional<pid_t> parse_pid(std::string_view text) {
  pid_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

std::string read_whole(int dir_fd, const char* name) {
  std::string content;
  FileDescriptor fd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return content;
  char buffer[8192];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      content.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return content;
    }
  }
}

struct ProcessStat {
  char state = 0;
  pid_t parent = 0;
  pid_t group = 0;
  unsigned long long start = 0;
};

// The fields of /proc/PID/stat after the command name, which may hold any
// character, ")" included: the last ")" ends it. The state is field 3, the
// start time field 22.
std::optional<ProcessStat> read_stat(int proc_fd) {
  std::string line = read_whole(proc_fd, "stat");
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  ProcessStat stat;
  if (std::sscanf(line.c_str() + close + 1,
                  " %c %d %d %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu",
                  &stat.state, &stat.parent, &stat.group, &stat.start) != 4) {
    return std::nullopt;
  }
  return stat;
}

bool is_gone(const ProcessStat& stat) {
  return stat.state == 'Z' || stat.state == 'X' || stat.state == 'x';
}

// Whether the process has one of `pipes` among its open descriptors. Only the
// link texts are read: following them could wait on a hung file system.
bool holds_pipe(int proc_fd, const std::vector<ino_t>& pipes) {
  if (pipes.empty()) return false;
  FileDescriptor fd_dir(::openat(proc_fd, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd_dir.valid()) return false;
  DIR* dir = ::fdopendir(fd_dir.get());
  if (dir == nullptr) return false;
  fd_dir.release();  // now owned by `dir`
  bool found = false;
  char target[64];
  while (!found) {
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    ssize_t n = ::readlinkat(::dirfd(dir), entry->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    std::string_view link(target, static_cast<std::size_t>(n));
    constexpr std::string_view kPrefix = "pipe:[";
    if (!link.starts_with(kPrefix) || !link.ends_with(']')) continue;
    link = link.substr(kPrefix.size(), link.size() - kPrefix.size() - 1);
    ino_t inode = 0;
    auto [end, error] = std::from_chars(link.data(), link.data() + link.size(), inode);
    if (error != std::errc() || end != link.data() + link.size()) continue;
    for (ino_t pipe : pipes) found = found || pipe == inode;
  }
  ::closedir(dir);
  return found;
}

// Whether the process's environment holds exactly the entry `marker`.
bool carries_marker(int proc_fd, std::string_view marker) {
  if (marker.empty()) return false;
  std::string environment = read_whole(proc_fd, "environ");
  std::string_view rest = environment;
  while (!rest.empty()) {
    std::string_view entry = rest.substr(0, rest.find('\0'));
    if (entry == marker) return true;
    rest.remove_prefix(std::min(rest.size(), entry.size() + 1));
  }
  return false;
}

// The values of every run marker in the process's environment.
std::vector<std::string> marker_values(int proc_fd) {
  std::vector<std::string> values;
  const std::string prefix = std::string(kRunMarkerVariable) + "=";
  std::string environment = read_whole(proc_fd, "environ");
  std::string_view rest = environment;
  while (!rest.empty()) {
    std::string_view entry = rest.substr(0, rest.find('\0'));
    if (entry.starts_with(prefix)) values.emplace_back(entry.substr(prefix.size()));
    rest.remove_prefix(std::min(rest.size(), entry.size() + 1));
  }
  return values;
}

template <typename Number>
std::optional<Number> parse_number(std::string_view text) {
  Number value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

constexpr std::size_t kMarkerRandomDigits = 32;

bool is_hex_digits(std::string_view text) {
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Through the system calls themselves: the C library's header for them lacks
// C linkage in C++.
int open_pidfd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int signal_pidfd(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// One pass over /proc: `take` is given each process but pid 1 and `self`,
// with its /proc folder open, and tells whether it kept that process. Gives
// whether any was kept.
template <typename Take>
bool search_proc(pid_t self, Take take) {
  FileDescriptor proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc.valid()) return false;
  DIR* dir = ::fdopendir(proc.get());
  if (dir == nullptr) return false;
  proc.release();
  bool added = false;
  while (dirent* entry = ::readdir(dir)) {
    auto pid = parse_pid(entry->d_name);
    if (!pid || *pid <= 1 || *pid == self) continue;
    FileDescriptor proc_fd(
        ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (proc_fd.valid() && take(*pid, proc_fd.get())) added = true;
  }
  ::closedir(dir);
  return added;
}

// One process found: stopped, and held by a descriptor that names it and no
// later process that might take its id.
struct Found {
  FileDescriptor handle;  // a pidfd; none for the child, whose id stays ours
  pid_t group = 0;
};

class RunSearch {
 public:
  explicit RunSearch(const RunTraces& traces) : traces_(traces), self_(::getpid()) {}

  // One pass over /proc; gives whether anything new was found.
  bool search_once() {
    return search_proc(self_, [this](pid_t pid, int proc_fd) {
      return !found_.contains(pid) && take(pid, proc_fd);
    });
  }

  void stop_child_group() {
    // The child is unreaped, so its id still names its own group.
    ::kill(-traces_.child, SIGSTOP);
    found_[traces_.child] = Found{FileDescriptor(), traces_.child};
  }

  void kill_all() {
    // Groups first, while every process found is stopped: each holds its
    // group id, so no group can have ended and its id been taken meanwhile.
    std::set<pid_t> groups;
    pid_t own_group = ::getpgrp();
    for (const auto& [pid, found] : found_) {
      if (found.group > 1 && found.group != own_group) groups.insert(found.group);
    }
    for (pid_t group : groups) ::kill(-group, SIGKILL);
    for (auto& [pid, found] : found_) {
      if (found.handle.valid()) {
        signal_pidfd(found.handle.get(), SIGKILL);
      } else {
        ::kill(pid, SIGKILL);  // the child (unreaped, so still ours), or no pidfds
      }
    }
  }

 private:
  bool belongs(int proc_fd, const ProcessStat& stat) const {
    if (is_gone(stat) || stat.parent == self_) return false;
    return found_.contains(stat.parent) || carries_marker(proc_fd, traces_.marker) ||
           holds_pipe(proc_fd, traces_.pipes);
  }

  // Stops and keeps `pid` when it belongs to the run.
  bool take(pid_t pid, int proc_fd) {
    auto stat = read_stat(proc_fd);
    if (!stat || !belongs(proc_fd, *stat)) return false;
    // The id may have passed to another process since /proc was listed. The
    // /proc folder stays tied to the process it was opened for (reads fail
    // once that one is gone), so when the check below still reads, that
    // process held the id from before the pidfd was opened until after it:
    // the pidfd names that same process.
    FileDescriptor handle(open_pidfd(pid));
    // A kernel without pidfds: signalled by id, right after the check below.
    bool by_id = !handle.valid() && errno == ENOSYS;
    if (!handle.valid() && !by_id) return false;
    stat = read_stat(proc_fd);
    if (!stat || !belongs(proc_fd, *stat)) return false;
    int stopped = by_id ? ::kill(pid, SIGSTOP) : signal_pidfd(handle.get(), SIGSTOP);
    if (stopped != 0) return false;
    found_[pid] = Found{std::move(handle), stat->group};
    return true;
  }

  const RunTraces& traces_;
  pid_t self_;
  std::map<pid_t, Found> found_;
};

// What a sweep found: each process stopped and held by its pidfd, so that
// the id cannot name another process by the time it is killed.
class OrphanSweep {
 public:
  // One pass over /proc; gives whether anything new was found.
  bool search_once() {
    return search_proc(self_, [this](pid_t pid, int proc_fd) {
      return !found_.contains(pid) && take(pid, proc_fd);
    });
  }

  void kill_all() {
    for (auto& [pid, handle] : found_) signal_pidfd(handle.get(), SIGKILL);
  }

 private:
  // Whether the process carries our marker and every marker it carries names
  // an instance that no longer runs.
  bool orphaned(int proc_fd) {
    std::vector<std::string> values = marker_values(proc_fd);
    if (values.empty()) return false;
    for (const std::string& value : values) {
      auto owner = run_marker_owner(value);
      if (!owner || owner_runs(*owner)) return false;
    }
    return true;
  }

  // An instance that has ended never runs again; one seen running is looked
  // at again, since it may end during the sweep and its processes then wait
  // for the next start.
  bool owner_runs(const ProgramInstance& owner) {
    auto key = std::pair{owner.pid, owner.start};
    if (ended_.contains(key)) return false;
    if (running_instance(owner.pid) == owner) return true;
    ended_.insert(key);
    return false;
  }

  bool take(pid_t pid, int proc_fd) {
    auto stat = read_stat(proc_fd);
    if (!stat || is_gone(*stat) || !orphaned(proc_fd)) return false;
    // As for a run: when the /proc folder still reads after the pidfd was
    // opened, the pidfd names the process that was checked.
    FileDescriptor handle(open_pidfd(pid));
    if (!handle.valid()) return false;
    stat = read_stat(proc_fd);
    if (!stat || is_gone(*stat) || !orphaned(proc_fd)) return false;
    if (signal_pidfd(handle.get(), SIGSTOP) != 0) return false;
    found_[pid] = std::move(handle);
    return true;
  }

  pid_t self_ = ::getpid();
  std::set<std::pair<pid_t, unsigned long long>> ended_;
  std::map<pid_t, FileDescriptor> found_;
};

}  // namespace

std::optional<ProgramInstance> running_instance(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::string path = "/proc/" + std::to_string(pid);
  FileDescriptor proc_fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc_fd.valid()) return std::nullopt;
  auto stat = read_stat(proc_fd.get());
  if (!stat || is_gone(*stat)) return std::nullopt;
  return ProgramInstance{pid, stat->start};
}

std::optional<ProgramInstance> this_instance() { return running_instance(::getpid()); }

std::string new_run_marker_value(const std::optional<ProgramInstance>& owner) {
  unsigned char bytes[kMarkerRandomDigits / 2];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    std::random_device device;
    for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(device());
  }
  static const char digits[] = "0123456789abcdef";
  std::string value;
  if (owner) value = std::to_string(owner->pid) + "-" + std::to_string(owner->start) + "-";
  for (unsigned char byte : bytes) {
    value.push_back(digits[byte >> 4]);
    value.push_back(digits[byte & 15]);
  }
  return value;
}

std::optional<ProgramInstance> run_marker_owner(std::string_view value) {
  auto first = value.find('-');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = value.find('-', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::string_view random = value.substr(second + 1);
  if (random.size() != kMarkerRandomDigits || !is_hex_digits(random)) return std::nullopt;
  auto pid = parse_number<pid_t>(value.substr(0, first));
  auto start = parse_number<unsigned long long>(value.substr(first + 1, second - first - 1));
  if (!pid || *pid <= 0 || !start) return std::nullopt;
  return ProgramInstance{*pid, *start};
}

void sweep_orphaned_runs() {
  OrphanSweep sweep;
  for (int round = 0; round < kMaxSearchRounds; ++round) {
    if (!sweep.search_once()) break;
  }
  sweep.kill_all();
}

void kill_run_processes(const RunTraces& traces) {
  if (traces.child <= 1) return;
  RunSearch search(traces);
  search.stop_child_group();
  for (int round = 0; round < kMaxSearchRounds; ++round) {
    if (!search.search_once()) break;
  }
  search.kill_all();
}

}  // namespace tw
