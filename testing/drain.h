// Reads a pipe, a socket or a FIFO to its end on a thread of its own, so
// that a writer of more than a pipe's worth is never stuck waiting for the
// test. A FIFO opened without blocking (before its writer comes) is waited
// for until its writer came and went.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

namespace corvid::testkit {

class Drain {
 public:
  // Takes fd over; it is closed when the Drain goes.
  explicit Drain(int fd) : fd_(fd), thread_([this] { run(); }) {}
  ~Drain() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;
  // Everything read, once the last writer has closed its end.
  std::string Wait() {
    if (thread_.joinable()) thread_.join();
    return got_;
  }

 private:
  void run() {
    char buf[1 << 16];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n > 0) {
        got_.append(buf, static_cast<size_t>(n));
      } else if (n == 0) {
        return;
      } else if (errno != EAGAIN && errno != EINTR) {
        return;
      }
    }
  }
  int fd_;
  std::string got_;
  std::thread thread_;
};

}  // namespace corvid::testkit
