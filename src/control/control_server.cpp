#include "control/control_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "control/control_actions.h"
#include "control/control_connection.h"
#include "control/control_token.h"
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

struct ControlServer::Impl {
  Impl(AppState& state, Logs& logs, AgentRegistry& registry, Clock& clock, StopSignal shutdown,
       std::filesystem::path app_data_dir, ControlLimits limits)
      : actions{state, logs, registry, shutdown},
        clock(clock),
        shutdown(std::move(shutdown)),
        app_data_dir(std::move(app_data_dir)),
        limits(limits) {}

  ~Impl() {
    // Unregister before the members the callbacks touch go away.
    on_shutdown.reset();
    on_halt.reset();
  }

  void accept_loop() noexcept;
  bool wait_for_slot();
  void spawn_connection(FileDescriptor socket);
  void reap_finished();

  ControlContext actions;
  Clock& clock;
  StopSignal shutdown;
  std::filesystem::path app_data_dir;
  ControlLimits limits;

  FileDescriptor listener;
  FileDescriptor wake;  // eventfd, readable once the server halts
  std::atomic<std::uint16_t> port{0};
  std::string token;

  // Stopped by stop() or by the application's shutdown: ends every wait.
  StopSender halt;
  std::atomic<bool> halted{false};
  StopSignal::Registration on_halt;
  StopSignal::Registration on_shutdown;

  std::thread acceptor;
  std::mutex mutex;  // guards the fields below; never held while asking a StopSignal
  std::condition_variable slot_freed;
  std::size_t active = 0;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::thread> connections;
  std::vector<std::uint64_t> finished;
};

bool ControlServer::Impl::wait_for_slot() {
  std::unique_lock lock(mutex);
  slot_freed.wait(lock, [&] { return halted.load() || active < limits.max_connections; });
  return !halted.load();
}

void ControlServer::Impl::reap_finished() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mutex);
    for (auto id : finished) {
      done.push_back(std::move(connections[id]));
      connections.erase(id);
    }
    finished.clear();
  }
  for (auto& thread : done) thread.join();
}

void ControlServer::Impl::spawn_connection(FileDescriptor socket) {
  std::lock_guard lock(mutex);
  std::uint64_t id = next_id++;
  ++active;
  try {
    connections[id] = std::thread([this, id, fd = socket.get()]() {
      ConnectionSettings settings{
          actions, clock, token, port.load(), wake.get(), limits.read_limit, limits.write_limit};
      serve_connection(FileDescriptor(fd), settings);
      std::lock_guard done_lock(mutex);
      --active;
      finished.push_back(id);
      slot_freed.notify_all();
    });
    socket.release();  // the connection's thread owns it now
  } catch (...) {
    // No thread for it: the connection closes unanswered.
    connections.erase(id);
    --active;
  }
}

void ControlServer::Impl::accept_loop() noexcept {
  StopSignal halt_signal = halt.signal();
  while (wait_for_slot()) {
    try {
      reap_finished();
      pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno != EINTR) clock.wait_for(halt_signal, limits.accept_pause);
        continue;
      }
      if (fds[1].revents) break;
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      FileDescriptor socket(::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &length,
                                      SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!socket.valid()) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
          clock.wait_for(halt_signal, limits.accept_pause);
        continue;
      }
      // The socket is bound to 127.0.0.1; a peer from elsewhere is closed unread.
      if (!is_loopback_peer(peer)) continue;
      spawn_connection(std::move(socket));
    } catch (...) {
      // Out of memory: pause, then keep serving.
      clock.wait_for(halt_signal, limits.accept_pause);
    }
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
  if (s.acceptor.joinable() || s.halted) return false;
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
    std::uint64_t one = 1;
    (void)!::write(s.wake.get(), &one, sizeof one);
    std::lock_guard lock(s.mutex);
    s.slot_freed.notify_all();
  });
  s.on_shutdown = s.shutdown.on_change([&s] { s.halt.stop(); });
  try {
    s.acceptor = std::thread([&s] { s.accept_loop(); });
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
  if (s.acceptor.joinable()) s.acceptor.join();
  std::map<std::uint64_t, std::thread> connections;
  {
    std::unique_lock lock(s.mutex);
    connections.swap(s.connections);
    s.finished.clear();
  }
  for (auto& [id, thread] : connections) thread.join();
  s.listener.reset();
}

std::filesystem::path ControlServer::control_json_path() const {
  return tw::control_json_path(impl_->app_data_dir);
}

std::uint16_t ControlServer::port() const {
  return impl_->port.load();
}

}  // namespace tw
