// One accepted control connection as the server's poll loop drives it: read
// one request within the read limit, wait while its action runs elsewhere,
// write one answer within the write limit, then read and drop what the peer
// still sends until it closes. Closing with unread input would reset the
// connection and could destroy the answer before the peer reads it. The
// socket is non-blocking and nothing here waits: each call moves what the
// socket can take at once.
#pragma once

#include <chrono>
#include <string>

#include "control/request_budget.h"
#include "control/request_reader.h"
#include "platform/file_descriptor.h"
#include "util/clock.h"

namespace tw {

class ControlConnection {
 public:
  enum class Phase {
    reading,   // the request is not complete yet
    decided,   // complete or too large: the server decides the answer
    working,   // its action runs on a worker thread
    writing,   // the answer is being sent
    draining,  // the answer is sent: reading until the peer closes
    closed,    // finished; the socket is closed
  };

  // What the connection takes while its request is read counts against
  // `budget`.
  ControlConnection(FileDescriptor socket, Clock::time_point now,
                    std::chrono::milliseconds read_limit, RequestBudget& budget);

  int fd() const { return socket_.get(); }
  Phase phase() const { return phase_; }
  // What to poll for: POLLIN while reading or draining, POLLOUT while
  // writing, nothing otherwise.
  short poll_events() const;
  // Whether the connection waits on its peer (and may be closed to make room).
  bool idle() const;
  // When the current wait on the peer gives up (the read or the write limit).
  Clock::time_point deadline() const { return deadline_; }
  // When the peer last sent or took any byte (or connected).
  Clock::time_point last_activity() const { return last_activity_; }
  // What the connection takes while its request is read, the request's bytes
  // and its own; nothing once the request is decided.
  std::size_t held() const { return share_.bytes(); }

  // The socket is ready for what poll_events asked: reads one chunk, or
  // sends what the socket takes.
  void on_ready(Clock::time_point now);
  // The request read so far; decided in the phase `decided`, and let go
  // when the connection leaves it.
  const RequestReader& request() const { return reader_; }
  // decided -> working.
  void start_work();
  // decided or working -> writing: sends `bytes` within `write_limit`.
  void answer(std::string bytes, Clock::time_point now, std::chrono::milliseconds write_limit);
  // Closes the socket now, whatever the phase.
  void close();

 private:
  void read_request(Clock::time_point now);
  void send_answer(Clock::time_point now);
  void drain();
  void let_go_of_request();

  FileDescriptor socket_;
  Phase phase_ = Phase::reading;
  RequestReader reader_;
  RequestBudget::Share share_;
  Clock::time_point deadline_;
  Clock::time_point last_activity_;
  std::string answer_;
  std::size_t sent_ = 0;
};

}  // namespace tw
