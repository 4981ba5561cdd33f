#include "platform/process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string_view>
#include <utility>

#include "platform/file_descriptor.h"

extern char** environ;

namespace tw {

namespace {

// A process that keeps being found (a fork loop) cannot hold the kill for ever.
constexpr int kMaxSearchRounds = 32;
// Deeper than any real process tree; a bound all the same, as parent links
// are read one after another while processes come and go.
constexpr int kMaxAncestry = 4096;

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
// start time field 22. Read at `path` from `dir_fd`: "stat" in the process's
// own /proc folder, or "PID/stat" in /proc itself, which spares opening the
// folder. One read: the line never comes near the buffer's size.
std::optional<ProcessStat> read_stat(int dir_fd, const char* path = "stat") {
  FileDescriptor fd(::openat(dir_fd, path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  char line[2048];
  ssize_t n;
  do {
    n = ::read(fd.get(), line, sizeof line - 1);
  } while (n < 0 && errno == EINTR);
  if (n <= 0 || n == static_cast<ssize_t>(sizeof line - 1)) return std::nullopt;
  line[n] = '\0';
  const char* close = std::strrchr(line, ')');
  if (close == nullptr) return std::nullopt;
  ProcessStat stat;
  if (std::sscanf(close + 1,
                  " %c %d %d %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu",
                  &stat.state, &stat.parent, &stat.group, &stat.start) != 4) {
    return std::nullopt;
  }
  return stat;
}

// The same for `pid`, also a zombie.
std::optional<ProcessStat> stat_of(pid_t pid) {
  return read_stat(AT_FDCWD, ("/proc/" + std::to_string(pid) + "/stat").c_str());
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
constexpr std::size_t kBootIdDigits = 32;

bool is_hex_digits(std::string_view text) {
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Whether the /proc mounted here lists this process's namespace: its
// "NSpid" line shows one id per namespace from the one /proc belongs to down
// to ours, so a single id, ours, means /proc is ours. Another namespace's
// /proc (as after `unshare --pid` without mounting one) numbers every process
// otherwise: its ids would name other processes here.
bool proc_is_ours() {
  std::string status = read_whole(AT_FDCWD, "/proc/self/status");
  constexpr std::string_view kField = "\nNSpid:";
  auto at = status.find(kField);
  if (at == std::string::npos) return false;
  std::string_view ids(status);
  ids = ids.substr(at + kField.size());
  ids = ids.substr(0, ids.find('\n'));
  auto first = ids.find_first_not_of(" \t");
  if (first == std::string_view::npos) return false;
  ids = ids.substr(first, ids.find_last_not_of(" \t") - first + 1);
  return parse_number<pid_t>(ids) == ::getpid();
}

std::optional<ProcessSpace> this_space() {
  struct stat info {};
  if (::stat("/proc/self/ns/pid", &info) != 0 || info.st_ino == 0) return std::nullopt;
  std::string boot_id;
  for (char c : read_whole(AT_FDCWD, "/proc/sys/kernel/random/boot_id")) {
    if (c != '-' && c != '\n') boot_id.push_back(c);
  }
  if (boot_id.size() != kBootIdDigits || !is_hex_digits(boot_id)) return std::nullopt;
  return ProcessSpace{static_cast<unsigned long long>(info.st_ino), std::move(boot_id)};
}

// Splits `text` at every "-".
std::vector<std::string_view> dash_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  while (true) {
    auto dash = text.find('-');
    fields.push_back(text.substr(0, dash));
    if (dash == std::string_view::npos) return fields;
    text.remove_prefix(dash + 1);
  }
}

// Through the system calls themselves: the C library's header for them lacks
// C linkage in C++.
int open_pidfd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int signal_pidfd(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// One pass over /proc: each process but pid 1 and `self` whose stat
// `worth_a_look` accepts (read through /proc itself, the cheapest way) is given
// to `take` with its /proc folder open, and `take` tells whether it kept that
// process. Gives whether any was kept.
template <typename WorthALook, typename Take>
bool search_proc(pid_t self, WorthALook worth_a_look, Take take) {
  FileDescriptor proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc.valid()) return false;
  DIR* dir = ::fdopendir(proc.get());
  if (dir == nullptr) return false;
  proc.release();
  bool added = false;
  while (dirent* entry = ::readdir(dir)) {
    auto pid = parse_pid(entry->d_name);
    if (!pid || *pid <= 1 || *pid == self) continue;
    char stat_path[32];
    std::snprintf(stat_path, sizeof stat_path, "%d/stat", *pid);
    auto stat = read_stat(::dirfd(dir), stat_path);
    if (!stat || !worth_a_look(*pid, *stat)) continue;
    // The id may have passed to another process meanwhile: `take` judges
    // again through the folder, which stays tied to one process.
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
  // The child is unreaped, so its /proc entry still tells its start time.
  explicit RunSearch(const RunTraces& traces) : traces_(traces), self_(::getpid()) {
    auto child = stat_of(traces.child);
    child_start_ = child ? child->start : 0;
  }

  // One pass over /proc; gives whether anything new was found.
  bool search_once() {
    return search_proc(
        self_,
        [this](pid_t pid, const ProcessStat& stat) {
          return !found_.contains(pid) && may_belong(stat);
        },
        [this](pid_t pid, int proc_fd) { return take(pid, proc_fd); });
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
  // What the stat alone tells. A process that started before the child is
  // not below it: nearly every process on the machine, whose environment and
  // descriptors are then never read.
  bool may_belong(const ProcessStat& stat) const {
    return !is_gone(stat) && stat.parent != self_ && stat.start >= child_start_;
  }

  bool belongs(int proc_fd, const ProcessStat& stat) const {
    if (!may_belong(stat)) return false;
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
  unsigned long long child_start_ = 0;  // 0 when unknown: nothing is passed over
  std::map<pid_t, Found> found_;
};

// What a sweep found: each process stopped and held by its pidfd, so that
// the id cannot name another process by the time it is killed.
class OrphanSweep {
 public:
  OrphanSweep(const SweepScope& scope, ProcessSpace space)
      : scope_(scope), space_(std::move(space)), ancestors_(ancestors_of_self()) {}

  // One pass over /proc; gives whether anything new was found.
  bool search_once() {
    return search_proc(
        self_,
        [this](pid_t pid, const ProcessStat& stat) {
          return !found_.contains(pid) && !is_gone(stat);
        },
        [this](pid_t pid, int proc_fd) { return take(pid, proc_fd); });
  }

  int kill_all() {
    int killed = 0;
    for (auto& [pid, handle] : found_) killed += signal_pidfd(handle.get(), SIGKILL) == 0 ? 1 : 0;
    return killed;
  }

 private:
  bool in_scope(std::string_view value) const {
    return std::ranges::any_of(scope_.marker_prefixes, [value](const std::string& prefix) {
      return value.starts_with(prefix);
    });
  }

  // Whether the process carries our marker and every marker it carries is in
  // scope and names an instance of this namespace and boot that no longer
  // runs. A marker of another namespace or boot names its instance by ids
  // that mean nothing here.
  bool orphaned(int proc_fd) {
    std::vector<std::string> values = marker_values(proc_fd);
    if (values.empty()) return false;
    for (const std::string& value : values) {
      if (!in_scope(value)) return false;
      auto owner = run_marker_owner(value);
      if (!owner || owner->space != space_ || owner_runs(owner->instance)) return false;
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

  // Whether the process descends from this one: this program's own helpers
  // (the web engine's processes) may carry any marker its own environment
  // had, and are never its leftovers.
  bool below_self(const ProcessStat& stat) const {
    pid_t parent = stat.parent;
    for (int depth = 0; depth < kMaxAncestry && parent > 1; ++depth) {
      if (parent == self_) return true;
      auto parent_stat = stat_of(parent);
      // An ancestor that has gone hands its children to init or a subreaper
      // above us: they no longer descend from this process.
      if (!parent_stat) return false;
      parent = parent_stat->parent;
    }
    return parent == self_;
  }

  // What started this process, up to init, each by its id and start time:
  // a terminal that an agent of an ended instance opened carries that
  // instance's marker, and so does the shell in it. Ending that shell would
  // also end this process, in the shell's foreground job (when the shell
  // leads the terminal's session, the kernel hangs up that job). Read once,
  // before anything is judged; an ancestor that ends meanwhile and whose id
  // passes to a leftover is told apart by its start time.
  static std::set<std::pair<pid_t, unsigned long long>> ancestors_of_self() {
    std::set<std::pair<pid_t, unsigned long long>> ancestors;
    pid_t parent = ::getppid();
    for (int depth = 0; depth < kMaxAncestry && parent > 1; ++depth) {
      auto stat = stat_of(parent);
      if (!stat) break;
      ancestors.emplace(parent, stat->start);
      parent = stat->parent;
    }
    return ancestors;
  }

  bool judged_orphan(pid_t pid, int proc_fd) {
    auto stat = read_stat(proc_fd);
    return stat && !is_gone(*stat) && !ancestors_.contains({pid, stat->start}) &&
           orphaned(proc_fd) && !below_self(*stat);
  }

  bool take(pid_t pid, int proc_fd) {
    if (!judged_orphan(pid, proc_fd)) return false;
    // As for a run: when the /proc folder still reads after the pidfd was
    // opened, the pidfd names the process that was checked.
    FileDescriptor handle(open_pidfd(pid));
    if (!handle.valid() || !judged_orphan(pid, proc_fd)) return false;
    if (signal_pidfd(handle.get(), SIGSTOP) != 0) return false;
    found_[pid] = std::move(handle);
    return true;
  }

  const SweepScope& scope_;
  ProcessSpace space_;
  pid_t self_ = ::getpid();
  std::set<std::pair<pid_t, unsigned long long>> ancestors_;
  std::set<std::pair<pid_t, unsigned long long>> ended_;
  std::map<pid_t, FileDescriptor> found_;
};

}  // namespace

std::optional<ProgramInstance> running_instance(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto stat = stat_of(pid);
  if (!stat || is_gone(*stat)) return std::nullopt;
  return ProgramInstance{pid, stat->start};
}

void forget_inherited_run_marker() {
  const std::string prefix = std::string(kRunMarkerVariable) + "=";
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::string_view(*entry).starts_with(prefix)) {
      char* value = *entry + prefix.size();
      std::memset(value, 'x', std::strlen(value));
    }
  }
  ::unsetenv(kRunMarkerVariable);
}

std::optional<RunOwner> this_run_owner() {
  if (!proc_is_ours()) return std::nullopt;
  auto space = this_space();
  auto instance = running_instance(::getpid());
  if (!space || !instance) return std::nullopt;
  return RunOwner{std::move(*space), *instance};
}

std::string run_marker_prefix(const ProcessSpace& space) {
  return std::to_string(space.pid_namespace) + "-" + space.boot_id + "-";
}

std::string run_marker_prefix(const RunOwner& owner) {
  return run_marker_prefix(owner.space) + std::to_string(owner.instance.pid) + "-" +
         std::to_string(owner.instance.start) + "-";
}

std::string new_run_marker_value(const std::optional<RunOwner>& owner) {
  unsigned char bytes[kMarkerRandomDigits / 2];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    std::random_device device;
    for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(device());
  }
  static const char digits[] = "0123456789abcdef";
  std::string value = owner ? run_marker_prefix(*owner) : std::string();
  for (unsigned char byte : bytes) {
    value.push_back(digits[byte >> 4]);
    value.push_back(digits[byte & 15]);
  }
  return value;
}

std::optional<RunOwner> run_marker_owner(std::string_view value) {
  // namespace, boot id, pid, start, random part
  std::vector<std::string_view> fields = dash_fields(value);
  if (fields.size() != 5) return std::nullopt;
  auto pid_namespace = parse_number<unsigned long long>(fields[0]);
  auto pid = parse_number<pid_t>(fields[2]);
  auto start = parse_number<unsigned long long>(fields[3]);
  if (!pid_namespace || *pid_namespace == 0 || !pid || *pid <= 0 || !start) return std::nullopt;
  if (fields[1].size() != kBootIdDigits || !is_hex_digits(fields[1])) return std::nullopt;
  if (fields[4].size() != kMarkerRandomDigits || !is_hex_digits(fields[4])) return std::nullopt;
  return RunOwner{ProcessSpace{*pid_namespace, std::string(fields[1])},
                  ProgramInstance{*pid, *start}};
}

SweepScope this_space_sweep_scope() {
  auto owner = this_run_owner();
  if (!owner) return {};
  return SweepScope{{run_marker_prefix(owner->space)}};
}

int sweep_orphaned_runs(const SweepScope& scope) {
  // Ids read from another namespace's /proc would name other processes here.
  auto owner = this_run_owner();
  if (scope.marker_prefixes.empty() || !owner) return 0;
  OrphanSweep sweep(scope, owner->space);
  for (int round = 0; round < kMaxSearchRounds; ++round) {
    if (!sweep.search_once()) break;
  }
  return sweep.kill_all();
}

void kill_run_processes(const RunTraces& traces) {
  if (traces.child <= 1) return;
  RunSearch search(traces);
  search.stop_child_group();
  // Ids read from another namespace's /proc would name other processes here:
  // the child's group is all that can be ended then.
  if (proc_is_ours()) {
    for (int round = 0; round < kMaxSearchRounds; ++round) {
      if (!search.search_once()) break;
    }
  }
  search.kill_all();
}

}  // namespace tw
