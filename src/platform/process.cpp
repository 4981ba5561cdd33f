#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/file_descriptor.h"
#include "platform/process_tree.h"

extern char** environ;

namespace tw {

namespace {

std::string error_text(int error) {
  return std::system_category().message(error);
}

using Fd = FileDescriptor;

// A pipe whose two ends are close-on-exec and numbered 3 or above, so that
// placing them on 0, 1 and 2 in the child can never overwrite one another.
std::expected<std::pair<Fd, Fd>, int> make_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(errno);
  Fd read_end(ends[0]);
  Fd write_end(ends[1]);
  for (Fd* end : {&read_end, &write_end}) {
    if (end->get() < 3) {
      int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
      if (moved < 0) return std::unexpected(errno);
      *end = Fd(moved);
    }
  }
  return std::pair{std::move(read_end), std::move(write_end)};
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// This process's environment with the changes applied, as "NAME=value" texts.
std::vector<std::string> child_environment(const std::vector<EnvChange>& changes) {
  std::vector<std::string> result;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::string_view name = text.substr(0, text.find('='));
    bool changed = false;
    for (const EnvChange& change : changes) {
      if (change.name == name) changed = true;
    }
    if (!changed) result.emplace_back(text);
  }
  for (const EnvChange& change : changes) {
    if (change.value) result.push_back(change.name + "=" + *change.value);
  }
  return result;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  result.reserve(texts.size() + 1);
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// Everything the child needs between the fork and the exec, prepared before
// the fork: the child may only make async-signal-safe calls, since another
// thread of ours may have held a lock of the C library at the moment of the
// fork.
struct ChildSetup {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* working_dir = nullptr;  // null: keep ours
  int input = -1;                     // becomes 0
  int output = -1;                    // becomes 1
  int error = -1;                     // becomes 2
  int report = -1;  // close-on-exec; gets the errno of a failed step
  pid_t parent = 0;
  int highest_fd = 1024;  // for closing one by one where close_range is missing
  sigset_t no_signals{};
};

[[noreturn]] void fail_in_child(int report, int error) {
  [[maybe_unused]] ssize_t n = ::write(report, &error, sizeof error);
  ::_exit(127);
}

// Closes every descriptor from `first` to `last`.
void close_between(int first, int last, int highest_fd) {
  if (first > last) return;
  if (::close_range(static_cast<unsigned>(first), static_cast<unsigned>(last), 0) == 0) return;
  for (int fd = first; fd <= std::min(last, highest_fd); ++fd) ::close(fd);
}

// The child's side of the fork, up to the exec.
[[noreturn]] void become_child(const ChildSetup& setup) {
  // A session of its own: its own process group, and no terminal.
  if (::setsid() < 0) fail_in_child(setup.report, errno);
  // Killed when the thread that started it ends, which the program's own end,
  // however it comes, always brings.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_in_child(setup.report, errno);
  // The program may have ended before the line above: nobody would send it.
  if (::getppid() != setup.parent) ::_exit(127);
  // The pipe ends are all numbered 3 or above, so none is overwritten here.
  if (::dup2(setup.input, 0) < 0 || ::dup2(setup.output, 1) < 0 || ::dup2(setup.error, 2) < 0)
    fail_in_child(setup.report, errno);
  // Nothing but the three streams is inherited, whatever its close-on-exec
  // flag; the report pipe closes with the exec.
  close_between(3, setup.report - 1, setup.highest_fd);
  close_between(setup.report + 1, INT32_MAX, setup.highest_fd);
  if (setup.working_dir != nullptr && ::chdir(setup.working_dir) != 0)
    fail_in_child(setup.report, errno);
  // Our ignored SIGPIPE (and anything else we changed) must not reach the
  // agent. Handlers first, then the mask, so none of ours runs here.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    ::sigaction(sig, &action, nullptr);  // fails for the C library's own: ignored
  }
  ::sigprocmask(SIG_SETMASK, &setup.no_signals, nullptr);
  ::execve(setup.program, setup.argv, setup.envp);
  fail_in_child(setup.report, errno);
}

// Starts the child on the calling thread. Gives its pid, or the errno of the
// step that failed.
std::expected<pid_t, int> fork_child(ChildSetup& setup) {
  auto report = make_pipe();
  if (!report) return std::unexpected(report.error());
  setup.report = report->second.get();
  setup.parent = ::getpid();
  sigemptyset(&setup.no_signals);
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
    setup.highest_fd = static_cast<int>(std::min<rlim_t>(files.rlim_cur, INT32_MAX));

  // No handler of ours may run in the child before it has reset them all.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) become_child(setup);
  int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return std::unexpected(fork_error);

  // The child's end closes with its exec: the end of the pipe with nothing
  // on it means the program runs.
  report->second.reset();
  int child_error = 0;
  ssize_t n;
  do {
    n = ::read(report->first.get(), &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof child_error)) return pid;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return std::unexpected(child_error);
}

// Waits until `fd` is ready for `events` or the cancel descriptor fires.
// Returns false when cancelled or when polling fails.
bool wait_ready(int fd, short events, int cancel_fd) {
  pollfd fds[2] = {{fd, events, 0}, {cancel_fd, POLLIN, 0}};
  while (true) {
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

}  // namespace

std::optional<std::string> search_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr || name.empty()) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    auto colon = rest.find(':');
    std::string_view folder = rest.substr(0, colon);
    if (!folder.empty() && folder.front() == '/') {
      std::string candidate(folder);
      if (candidate.back() != '/') candidate.push_back('/');
      candidate.append(name);
      struct stat info {};
      if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
          ::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

struct ChildProcess::State {
  pid_t pid = -1;
  Fd input;
  Fd output;
  Fd error;
  Fd cancel;  // an eventfd that, once written, wakes every blocked I/O thread
  // Our own copies of the output pipes' read ends, kept until the child is
  // reaped: while they are open, no other pipe can take the inode numbers
  // that the tree kill looks for.
  Fd out_witness;
  Fd err_witness;
  RunTraces traces;
  std::atomic<bool> cancelled{false};  // also seen by a reader that never blocks

  StopSender exited;
  std::thread watcher;
  std::thread writer;
  std::thread out_reader;
  std::thread err_reader;

  std::mutex mutex;  // guards what follows
  bool reaped = false;
  bool tree_killed = false;
  std::optional<std::string> wait_error;
  std::optional<std::expected<int, std::string>> result;

  void watch() {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      std::lock_guard lock(mutex);
      wait_error = error_text(errno);
      break;
    }
    exited.stop();
  }

  void write_all(std::string input_text) {
    std::string_view rest = input_text;
    while (!rest.empty()) {
      ssize_t n = ::write(input.get(), rest.data(), rest.size());
      if (n > 0) {
        rest.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno == EAGAIN) {
        if (!wait_ready(input.get(), POLLOUT, cancel.get())) break;
      } else {
        break;  // EPIPE and the like: the child does not want the rest
      }
    }
    input.reset();
  }

  void read_all(int fd, const std::function<void(std::string_view)>& on_data) {
    char buffer[65536];
    // Once cancelled, what is already in the pipe is still taken (a bounded
    // amount, in case something outside the group keeps writing), so output
    // written before an exit is never lost to the cancel.
    int reads_left_after_cancel = -1;
    while (reads_left_after_cancel != 0) {
      // A writer that keeps the pipe full would otherwise never let us block
      // and see the cancel.
      if (reads_left_after_cancel < 0 && cancelled.load()) reads_left_after_cancel = 64;
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        on_data(std::string_view(buffer, static_cast<std::size_t>(n)));
        if (reads_left_after_cancel > 0) --reads_left_after_cancel;
      } else if (n == 0) {
        return;
      } else if (errno == EINTR) {
        continue;
      } else if (errno == EAGAIN) {
        if (reads_left_after_cancel > 0) return;
        if (!wait_ready(fd, POLLIN, cancel.get())) reads_left_after_cancel = 64;
      } else {
        return;
      }
    }
  }

  void kill_tree() {
    // Held throughout, so the child cannot be reaped (and its id reused)
    // while its tree is searched and signalled.
    std::lock_guard lock(mutex);
    if (reaped || wait_error) return;
    kill_run_processes(traces);
    tree_killed = true;
  }

  void signal_cancel() {
    cancelled.store(true);
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(cancel.get(), &one, sizeof one);
  }

  // Waits until the child has exited, `deadline` has passed or `stop` has
  // fired. No wait (and so none asked of the clock) once the child has exited
  // or the tree was killed.
  void await_exit(Clock& clock, Clock::time_point deadline, const StopSignal& stop) {
    {
      std::lock_guard lock(mutex);
      if (result || tree_killed) return;
    }
    if (exited.signal().should_stop() || stop.should_stop()) return;
    StopSender wake;  // outlives the registrations, which stop it
    auto on_exit = exited.signal().on_change([&wake] { wake.stop(); });
    auto on_stop = stop.on_change([&wake] { wake.stop(); });
    clock.wait_until(wake.signal(), deadline);
  }

  // Ends the run now (a child still running is killed with it), reaps the
  // child and ends the I/O; gives the exit code, the same on every call.
  std::expected<int, std::string> end() {
    {
      std::lock_guard lock(mutex);
      if (result) return *result;
    }
    bool killed;
    {
      std::lock_guard lock(mutex);
      killed = tree_killed;
    }
    // Once the tree was killed nothing of the run is left to start anything.
    if (!killed) kill_tree();
    if (watcher.joinable()) watcher.join();
    std::expected<int, std::string> code = std::unexpected(std::string("proceso sin esperar"));
    {
      std::lock_guard lock(mutex);
      if (wait_error) {
        code = std::unexpected(*wait_error);
      } else {
        int status = 0;
        pid_t done;
        do {
          done = ::waitpid(pid, &status, 0);
        } while (done < 0 && errno == EINTR);
        if (done < 0) {
          code = std::unexpected(error_text(errno));
        } else if (WIFEXITED(status)) {
          code = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
          code = 128 + WTERMSIG(status);
        } else {
          code = 128;
        }
      }
      reaped = true;
    }
    // Everything of the group is dead; a process outside it may still hold a
    // pipe, so the I/O threads are told to stop instead of waiting on it.
    signal_cancel();
    for (std::thread* t : {&writer, &out_reader, &err_reader}) {
      if (t->joinable()) t->join();
    }
    out_witness.reset();
    err_witness.reset();
    std::lock_guard lock(mutex);
    result = code;
    return code;
  }
};

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (state_) state_->end();
    state_ = std::move(other.state_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (state_) state_->end();
}

std::expected<ChildProcess, std::string> ChildProcess::start(const ProcessSpec& spec) {
  ignore_sigpipe();

  auto in = make_pipe();
  if (!in) return std::unexpected(error_text(in.error()));
  auto out = make_pipe();
  if (!out) return std::unexpected(error_text(out.error()));
  auto err = make_pipe();
  if (!err) return std::unexpected(error_text(err.error()));
  int cancel_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (cancel_fd < 0) return std::unexpected(error_text(errno));
  Fd cancel(cancel_fd);

  // A program given as a relative path means relative to our folder, not to
  // the child's working folder (which the child enters before exec).
  std::string program = spec.program;
  if (program.empty()) return std::unexpected(error_text(ENOENT));
  if (program.find('/') == std::string::npos) {
    auto found = search_path(program);
    if (!found) return std::unexpected(error_text(ENOENT));
    program = *found;
  } else if (program.front() != '/') {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(program, ec);
    if (!ec) program = absolute.string();
  }

  std::vector<std::string> argv_texts;
  argv_texts.reserve(spec.args.size() + 1);
  argv_texts.push_back(spec.program);
  argv_texts.insert(argv_texts.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv = pointers(argv_texts);
  std::string marker_value = new_run_marker_value(this_run_owner());
  std::string marker = std::string(kRunMarkerVariable) + "=" + marker_value;
  std::vector<EnvChange> env_changes = spec.env_changes;
  env_changes.push_back({kRunMarkerVariable, marker_value});
  std::vector<std::string> env_texts = child_environment(env_changes);
  std::vector<char*> envp = pointers(env_texts);

  ChildSetup setup{.program = program.c_str(),
                   .argv = argv.data(),
                   .envp = envp.data(),
                   .working_dir = spec.working_dir.empty() ? nullptr : spec.working_dir.c_str(),
                   .input = in->first.get(),
                   .output = out->second.get(),
                   .error = err->second.get()};
  auto forked = fork_child(setup);
  if (!forked) return std::unexpected(error_text(forked.error()));
  pid_t pid = *forked;

  auto state = std::make_unique<State>();
  state->pid = pid;
  state->traces.child = pid;
  state->traces.marker = std::move(marker);
  for (auto [end, witness] : {std::pair{&out->first, &state->out_witness},
                              std::pair{&err->first, &state->err_witness}}) {
    struct stat info {};
    *witness = Fd(::fcntl(end->get(), F_DUPFD_CLOEXEC, 3));
    if (witness->valid() && ::fstat(end->get(), &info) == 0) {
      state->traces.pipes.push_back(info.st_ino);
    }
  }
  state->input = std::move(in->second);
  state->output = std::move(out->first);
  state->error = std::move(err->first);
  state->cancel = std::move(cancel);
  // The child's ends now live in the child only; closing ours lets the
  // readers see the end of the streams when the child's side closes.
  in->first.reset();
  out->second.reset();
  err->second.reset();
  set_nonblocking(state->input.get());
  set_nonblocking(state->output.get());
  set_nonblocking(state->error.get());

  try {
    State* s = state.get();
    state->watcher = std::thread([s] { s->watch(); });
  } catch (...) {
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(std::string("no se pudo vigilar el proceso"));
  }
  return ChildProcess(std::move(state));
}

pid_t ChildProcess::pid() const {
  return state_->pid;
}

void ChildProcess::write_input(std::string input) {
  State* s = state_.get();
  s->writer = std::thread([s, text = std::move(input)]() mutable {
    try {
      s->write_all(std::move(text));
    } catch (...) {
      s->input.reset();
    }
  });
}

void ChildProcess::read_stream(ChildStream stream, std::function<void(std::string_view)> on_data,
                               std::function<void()> on_end) {
  State* s = state_.get();
  Fd& fd = stream == ChildStream::out ? s->output : s->error;
  std::thread& thread = stream == ChildStream::out ? s->out_reader : s->err_reader;
  thread = std::thread([s, &fd, on_data = std::move(on_data), on_end = std::move(on_end)] {
    try {
      s->read_all(fd.get(), on_data);
    } catch (...) {
    }
    fd.reset();
    try {
      if (on_end) on_end();
    } catch (...) {
    }
  });
}

StopSignal ChildProcess::exited() const {
  return state_->exited.signal();
}

std::optional<std::string> ChildProcess::wait_error() const {
  std::lock_guard lock(state_->mutex);
  return state_->wait_error;
}

void ChildProcess::kill_tree() {
  state_->kill_tree();
}

void ChildProcess::cancel_io() {
  state_->signal_cancel();
}

std::expected<int, std::string> ChildProcess::finish(Clock& clock, Clock::time_point deadline,
                                                     const StopSignal& stop) {
  state_->await_exit(clock, deadline, stop);
  return state_->end();
}

std::expected<int, std::string> ChildProcess::end_now() {
  return state_->end();
}

}  // namespace tw
