#include "control/control_connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "control/request_checks.h"
#include "control/request_reader.h"
#include "control/response.h"

namespace tw {

namespace {

// Polls are cut into slices so that a deadline is noticed on any Clock.
constexpr std::chrono::milliseconds kPollSlice{100};

enum class Ready { ready, timed_out, woken };

// Waits until the socket is ready for `events`, the deadline passes or the
// server stops.
Ready wait_for(int fd, short events, const ConnectionSettings& settings,
               Clock::time_point deadline) {
  for (;;) {
    auto left = deadline - settings.clock.now();
    if (left <= Clock::duration::zero()) return Ready::timed_out;
    auto slice = std::min<Clock::duration>(left, kPollSlice);
    int timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
    pollfd fds[2] = {{fd, events, 0}, {settings.wake_fd, POLLIN, 0}};
    int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno != EINTR) return Ready::timed_out;
    if (n <= 0) continue;
    if (fds[1].revents) return Ready::woken;
    if (fds[0].revents) return Ready::ready;
  }
}

// Reads until the request is decided. Nothing when the peer went away, the
// read limit passed, a read failed or the server stopped: no answer then.
bool read_request(int fd, RequestReader& reader, const ConnectionSettings& settings) {
  auto deadline = settings.clock.now() + settings.read_limit;
  char chunk[CONTROL_READ_CHUNK];
  while (reader.status() == RequestReader::Status::reading) {
    if (wait_for(fd, POLLIN, settings, deadline) != Ready::ready) return false;
    ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return false;
    }
    if (got == 0)
      reader.peer_closed();
    else
      reader.feed(std::string_view(chunk, static_cast<std::size_t>(got)));
  }
  return reader.status() != RequestReader::Status::abandoned;
}

ControlAnswer answer_request(const RequestReader& reader, const ConnectionSettings& settings) {
  if (reader.status() == RequestReader::Status::too_large)
    return error_answer(413, kTooLargeMessage);
  auto checked = check_request(reader.head(), reader.body(), settings.token, settings.port);
  if (checked.refusal) return std::move(*checked.refusal);
  auto result = run_action(settings.actions, checked.body);
  if (!result) return error_answer(400, result.error());
  return {200, std::move(*result)};
}

// Writes the whole answer, then ends the sending side and reads what the peer
// still sends until it closes: closing with unread input would reset the
// connection and could destroy the answer before the peer reads it.
void write_answer(int fd, const std::string& bytes, const ConnectionSettings& settings) {
  auto deadline = settings.clock.now() + settings.write_limit;
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    if (wait_for(fd, POLLOUT, settings, deadline) != Ready::ready) return;
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return;
    }
    sent += static_cast<std::size_t>(n);
  }
  if (::shutdown(fd, SHUT_WR) != 0) return;
  char discard[CONTROL_READ_CHUNK];
  while (wait_for(fd, POLLIN, settings, deadline) == Ready::ready) {
    ssize_t got = ::recv(fd, discard, sizeof discard, 0);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
  }
}

}  // namespace

void serve_connection(FileDescriptor socket, const ConnectionSettings& settings) noexcept {
  try {
    RequestReader reader;
    if (!read_request(socket.get(), reader, settings)) return;
    write_answer(socket.get(), response_bytes(answer_request(reader, settings)), settings);
  } catch (...) {
    // Out of memory or a fault in an action: this connection closes unanswered.
  }
}

}  // namespace tw
