#include "control/control_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "control/control_actions.h"
#include "control/control_connection.h"
#include "control/control_token.h"
#include "control/request_budget.h"
#include "control/request_checks.h"
#include "control/response.h"
#include "platform/file_descriptor.h"
#include "platform/private_files.h"

namespace tw {

std::filesystem::path control_json_path(const std::filesystem::path& app_data_dir) {
  return app_data_dir / kControlJsonName;
}

namespace {

// A listening socket on 127.0.0.1 at a port the system picks, not inherited
// by the agents' child processes.
FileDescriptor listen_on_loopback() {
  FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return {};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  if (::listen(fd.get(), 128) != 0) return {};
  return fd;
}

std::uint16_t local_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

bool is_loopback_peer(const sockaddr_in& peer) {
  return peer.sin_family == AF_INET && (ntohl(peer.sin_addr.s_addr) >> 24) == 127;
}

}  // namespace

std::size_t default_connection_cap() {
  // Unknown or unlimited counts as 16384.
  rlim_t soft = 16384;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    soft = limit.rlim_cur;
  return std::clamp<std::size_t>(static_cast<std::size_t>(soft / 4), 16, 4096);
}

struct ControlServer::Impl {
  Impl(AppState& state, Logs& logs, AgentRegistry& registry, Clock& clock, StopSignal shutdown,
       std::filesystem::path app_data_dir, ControlLimits limits)
      : actions{state, logs, registry, shutdown},
        clock(clock),
        shutdown(std::move(shutdown)),
        app_data_dir(std::move(app_data_dir)),
        limits(limits),
        budget(limits.request_budget) {
    if (this->limits.max_connections == 0) this->limits.max_connections = default_connection_cap();
  }

  ~Impl() {
    // Unregister before the members the callbacks touch go away.
    on_shutdown.reset();
    on_halt.reset();
  }

  void serve() noexcept;
  bool serve_once();
  void accept_ready(Clock::time_point now);
  bool make_room();
  void keep_within_budget();
  void decide(std::uint64_t id, ControlConnection& connection, Clock::time_point now);
  void start_action(std::uint64_t id, ControlConnection& connection, RequestBody body);
  void finish_actions(Clock::time_point now);
  void wake_up();

  ControlContext actions;
  Clock& clock;
  StopSignal shutdown;
  std::filesystem::path app_data_dir;
  ControlLimits limits;

  FileDescriptor listener;
  FileDescriptor wake;  // eventfd: readable once the server halts or an action ends
  std::atomic<std::uint16_t> port{0};
  std::string token;

  // Stopped by stop() or by the application's shutdown: ends the loop.
  StopSender halt;
  std::atomic<bool> halted{false};
  StopSignal::Registration on_halt;
  StopSignal::Registration on_shutdown;

  std::thread server_thread;
  // Owned by the server's thread (and by join once that thread has ended).
  RequestBudget budget;  // before the connections, which give their shares back to it
  std::map<std::uint64_t, ControlConnection> connections;
  std::uint64_t next_id = 0;
  Clock::time_point accept_paused_until{};

  // Shared with the action threads.
  std::mutex mutex;
  std::map<std::uint64_t, std::thread> workers;
  // Actions that ended: the connection's id and its answer (empty: none).
  std::vector<std::pair<std::uint64_t, std::string>> answers;
};

namespace {

// Polls are cut into slices so that a deadline is noticed on any Clock.
constexpr std::chrono::milliseconds kPollSlice{100};
// Connections taken from the backlog per turn of the loop, so that a flood
// of new ones cannot hold up reading the ones already here.
constexpr int kAcceptsPerTurn = 64;

bool transient_accept_error(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED ||
         error == EPROTO || error == EPERM;
}

}  // namespace

void ControlServer::Impl::wake_up() {
  std::uint64_t one = 1;
  (void)!::write(wake.get(), &one, sizeof one);
}

bool ControlServer::Impl::make_room() {
  auto oldest = connections.end();
  for (auto it = connections.begin(); it != connections.end(); ++it) {
    if (it->second.idle() && (oldest == connections.end() ||
                              it->second.last_activity() < oldest->second.last_activity()))
      oldest = it;
  }
  if (oldest == connections.end()) return false;
  connections.erase(oldest);  // closes it unanswered
  return true;
}

// Closes, unanswered, the connections reading a request that hold the most
// until what all of them take is within the budget again.
void ControlServer::Impl::keep_within_budget() {
  while (budget.exceeded()) {
    ControlConnection* largest = nullptr;
    for (auto& [id, connection] : connections)
      if (!largest || connection.held() > largest->held()) largest = &connection;
    if (!largest || largest->held() == 0) return;
    largest->close();
  }
}

void ControlServer::Impl::accept_ready(Clock::time_point now) {
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    FileDescriptor socket(::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &length,
                                    SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!socket.valid()) {
      int error = errno;
      if (transient_accept_error(error)) return;
      // Out of descriptors: the connection idle longest makes room, and the
      // next turn accepts again. Anything else pauses accepting briefly.
      if ((error == EMFILE || error == ENFILE) && make_room()) return;
      accept_paused_until = now + limits.accept_pause;
      return;
    }
    // The socket is bound to 127.0.0.1; a peer from elsewhere is closed unread.
    if (!is_loopback_peer(peer)) continue;
    // Full: the connection that has waited longest on its peer goes. When
    // every one is running an action, the newcomer is closed instead.
    if (connections.size() >= limits.max_connections && !make_room()) continue;
    connections.emplace(next_id++,
                        ControlConnection(std::move(socket), now, limits.read_limit, budget));
  }
}

void ControlServer::Impl::decide(std::uint64_t id, ControlConnection& connection,
                                 Clock::time_point now) {
  auto checked = check_request(connection.request(), token, port.load());
  if (checked.refusal) {
    connection.answer(response_bytes(*checked.refusal), now, limits.write_limit);
    return;
  }
  start_action(id, connection, std::move(checked.body));
}

void ControlServer::Impl::start_action(std::uint64_t id, ControlConnection& connection,
                                       RequestBody body) {
  std::lock_guard lock(mutex);
  try {
    workers[id] = std::thread([this, id, body = std::move(body)]() noexcept {
      std::string bytes;
      try {
        auto result = run_action(actions, body);
        bytes = response_bytes(result ? ControlAnswer{200, std::move(*result)}
                                      : error_answer(400, result.error()));
      } catch (...) {
        // Out of memory or a fault in an action: the connection closes unanswered.
      }
      try {
        std::lock_guard done_lock(mutex);
        answers.emplace_back(id, std::move(bytes));
      } catch (...) {
        // Out of memory: the connection stays until the server stops.
      }
      wake_up();
    });
    connection.start_work();
  } catch (...) {
    // No thread for it: the connection closes unanswered.
    workers.erase(id);
    connection.close();
  }
}

// Joins the threads of the actions that ended and sends their answers.
void ControlServer::Impl::finish_actions(Clock::time_point now) {
  std::vector<std::pair<std::uint64_t, std::string>> ready;
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mutex);
    ready.swap(answers);
    for (const auto& [id, bytes] : ready) {
      auto found = workers.find(id);
      if (found == workers.end()) continue;
      done.push_back(std::move(found->second));
      workers.erase(found);
    }
  }
  for (auto& thread : done) thread.join();
  for (auto& [id, bytes] : ready) {
    auto found = connections.find(id);
    if (found == connections.end()) continue;
    if (bytes.empty())
      found->second.close();
    else
      found->second.answer(std::move(bytes), now, limits.write_limit);
  }
}

// One turn of the loop: deliver finished answers, give up on peers past their
// limit, wait for the sockets, then read, write and accept what is ready.
// False when poll itself failed.
bool ControlServer::Impl::serve_once() {
  Clock::time_point now = clock.now();
  finish_actions(now);

  // Give up on peers past their limit; note the nearest limit still ahead.
  Clock::time_point next_deadline = now + kPollSlice;
  std::vector<pollfd> fds;
  std::vector<std::uint64_t> ids;
  fds.reserve(connections.size() + 2);
  ids.reserve(connections.size());
  fds.push_back({wake.get(), POLLIN, 0});
  const bool accepting = now >= accept_paused_until;
  fds.push_back({accepting ? listener.get() : -1, POLLIN, 0});
  for (auto it = connections.begin(); it != connections.end();) {
    ControlConnection& connection = it->second;
    if (connection.idle() && connection.deadline() <= now) connection.close();
    if (connection.phase() == ControlConnection::Phase::closed) {
      it = connections.erase(it);
      continue;
    }
    if (short events = connection.poll_events()) {
      fds.push_back({connection.fd(), events, 0});
      ids.push_back(it->first);
      next_deadline = std::min(next_deadline, connection.deadline());
    }
    ++it;
  }
  if (!accepting) next_deadline = std::min(next_deadline, accept_paused_until);

  auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_deadline - now);
  int timeout = static_cast<int>(
      std::clamp<std::chrono::milliseconds::rep>(wait.count(), 0, kPollSlice.count()));
  int ready = ::poll(fds.data(), fds.size(), timeout);
  if (ready < 0) return errno == EINTR;
  if (ready == 0) return true;
  now = clock.now();
  if (fds[0].revents) {
    std::uint64_t count = 0;
    (void)!::read(wake.get(), &count, sizeof count);
  }
  for (std::size_t i = 2; i < fds.size(); ++i) {
    if (!fds[i].revents) continue;
    auto found = connections.find(ids[i - 2]);
    if (found == connections.end()) continue;
    found->second.on_ready(now);
    if (found->second.phase() == ControlConnection::Phase::decided)
      decide(found->first, found->second, now);
    keep_within_budget();
  }
  if (fds[1].revents) {
    accept_ready(now);
    keep_within_budget();
  }
  return true;
}

void ControlServer::Impl::serve() noexcept {
  StopSignal halt_signal = halt.signal();
  while (!halted.load()) {
    bool served = false;
    try {
      served = serve_once();
    } catch (...) {
      // Out of memory: handled below like a failed poll.
    }
    // Pause, then keep serving, rather than spin on a failure that repeats.
    if (!served) clock.wait_for(halt_signal, limits.accept_pause);
  }
}

ControlServer::ControlServer(AppState& state, Logs& logs, AgentRegistry& registry, Clock& clock,
                             StopSignal shutdown, std::filesystem::path app_data_dir,
                             ControlLimits limits)
    : impl_(std::make_unique<Impl>(state, logs, registry, clock, std::move(shutdown),
                                   std::move(app_data_dir), limits)) {}

ControlServer::~ControlServer() {
  stop();
  join();
}

bool ControlServer::start() {
  Impl& s = *impl_;
  if (s.server_thread.joinable() || s.halted) return false;
  s.wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!s.wake.valid()) return false;
  s.listener = listen_on_loopback();
  if (!s.listener.valid()) return false;
  std::uint16_t port = local_port(s.listener.get());
  auto token = make_control_token();
  if (port == 0 || !token) {
    s.listener.reset();
    return false;
  }
  // The folder is private to this user; a failure to make it shows in the write.
  (void)create_private_folders(s.app_data_dir);
  auto text = control_descriptor_text(static_cast<std::uint32_t>(::getpid()), port, *token);
  if (!write_private_file(tw::control_json_path(s.app_data_dir), text)) {
    s.listener.reset();
    return false;
  }
  s.token = std::move(*token);
  s.port = port;

  s.on_halt = s.halt.signal().on_change([&s] {
    s.halted = true;
    s.wake_up();
  });
  s.on_shutdown = s.shutdown.on_change([&s] { s.halt.stop(); });
  try {
    s.server_thread = std::thread([&s] { s.serve(); });
  } catch (...) {
    s.halt.stop();
    return false;
  }
  return true;
}

void ControlServer::stop() {
  impl_->halt.stop();
}

void ControlServer::join() {
  Impl& s = *impl_;
  if (s.server_thread.joinable()) s.server_thread.join();
  // Actions finish what they are doing; their answers are not sent any more.
  std::map<std::uint64_t, std::thread> workers;
  {
    std::lock_guard lock(s.mutex);
    workers.swap(s.workers);
  }
  for (auto& [id, thread] : workers) thread.join();
  s.answers.clear();  // every action thread has ended
  s.connections.clear();
  s.listener.reset();
}

std::filesystem::path ControlServer::control_json_path() const {
  return tw::control_json_path(impl_->app_data_dir);
}

std::uint16_t ControlServer::port() const {
  return impl_->port.load();
}

}  // namespace tw
