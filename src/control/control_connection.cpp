/*
 * Drives one control connection through its phases on a non-blocking socket, with `on_ready`
 * choosing by phase whether to read one chunk of the request, send the answer or discard the
 * peer's input. While the request is read, the budget share is the fixed own cost plus what the
 * reader holds, and `start_work`, `answer` or `close` drops it to zero. `answer` switches the
 * deadline to the write limit and sends at once; after the last byte the write side is shut down
 * and the connection drains until the peer closes.
 */
#include "control/control_connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace tw {

namespace {

// EINTR counts as "try later", so an interrupted call waits for the next poll turn instead of
// closing.
bool would_block() {
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

// What a connection takes besides its request's bytes: itself, the server's
// map node around it and its entries in each turn's poll.
constexpr std::size_t kOwnCost = sizeof(ControlConnection) + 64;

}  // namespace

ControlConnection::ControlConnection(FileDescriptor socket, Clock::time_point now,
                                     std::chrono::milliseconds read_limit, RequestBudget& budget)
    : socket_(std::move(socket)), share_(budget), deadline_(now + read_limit), last_activity_(now) {
  // A connection that has sent nothing yet still counts its fixed cost against the budget.
  share_.set(kOwnCost);
}

short ControlConnection::poll_events() const {
  switch (phase_) {
    case Phase::reading:
    case Phase::draining:
      return POLLIN;
    case Phase::writing:
      return POLLOUT;
    default:
      return 0;
  }
}

bool ControlConnection::idle() const {
  return phase_ == Phase::reading || phase_ == Phase::writing || phase_ == Phase::draining;
}

void ControlConnection::on_ready(Clock::time_point now) {
  switch (phase_) {
    case Phase::reading:
      read_request(now);
      break;
    case Phase::writing:
      send_answer(now);
      break;
    case Phase::draining:
      drain();
      break;
    default:
      break;
  }
}

void ControlConnection::read_request(Clock::time_point now) {
  char chunk[CONTROL_READ_CHUNK];
  ssize_t got = ::recv(socket_.get(), chunk, sizeof chunk, 0);
  if (got < 0) {
    if (!would_block()) close();
    return;
  }
  last_activity_ = now;
  if (got == 0)
    reader_.peer_closed();
  else
    reader_.feed(std::string_view(chunk, static_cast<std::size_t>(got)));
  // Set again after every chunk, so the share follows the reader's held bytes up or down.
  share_.set(kOwnCost + reader_.held());
  switch (reader_.status()) {
    case RequestReader::Status::reading:
      break;
    case RequestReader::Status::abandoned:
      close();  // the peer went away before its head ended: no answer
      break;
    default:
      phase_ = Phase::decided;
  }
}

// The answer is decided by now, and an action has its own copy of the body.
void ControlConnection::let_go_of_request() {
  reader_ = RequestReader();
  share_.set(0);
}

void ControlConnection::start_work() {
  if (phase_ != Phase::decided) return;
  let_go_of_request();
  phase_ = Phase::working;
}

void ControlConnection::answer(std::string bytes, Clock::time_point now,
                               std::chrono::milliseconds write_limit) {
  // Calls in other phases, such as after a close, do nothing.
  if (phase_ != Phase::decided && phase_ != Phase::working) return;
  let_go_of_request();
  answer_ = std::move(bytes);
  sent_ = 0;
  deadline_ = now + write_limit;
  phase_ = Phase::writing;
  send_answer(now);
}

void ControlConnection::send_answer(Clock::time_point now) {
  while (sent_ < answer_.size()) {
    ssize_t n = ::send(socket_.get(), answer_.data() + sent_, answer_.size() - sent_, MSG_NOSIGNAL);
    if (n < 0) {
      if (!would_block()) close();
      return;
    }
    sent_ += static_cast<std::size_t>(n);
    last_activity_ = now;
  }
  // The answer's memory is freed before the possibly long drain.
  answer_.clear();
  answer_.shrink_to_fit();
  // Shutting only the write side ends the answer for the peer while its input can still be read.
  if (::shutdown(socket_.get(), SHUT_WR) != 0) {
    close();
    return;
  }
  phase_ = Phase::draining;
}

void ControlConnection::drain() {
  char discard[CONTROL_READ_CHUNK];
  ssize_t got = ::recv(socket_.get(), discard, sizeof discard, 0);
  // Any bytes read are dropped; only the end of input or a hard error closes.
  if (got == 0 || (got < 0 && !would_block())) close();
}

void ControlConnection::close() {
  socket_.reset();
  let_go_of_request();
  phase_ = Phase::closed;
}

}  // namespace tw
