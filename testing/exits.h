// Waiting for a child process to end, on a descriptor of the process, so
// that a test never sleeps to see whether it ended.
#pragma once

#include <poll.h>
#include <sys/pidfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>

namespace corvid::testkit {

// Whether the child pid ends within limit (it stays to be reaped by its
// Wait).
inline bool ExitsWithin(pid_t pid, std::chrono::milliseconds limit) {
  const int fd = ::pidfd_open(pid, 0);
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  const auto end = std::chrono::steady_clock::now() + limit;
  int r;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (r >= 0 || errno != EINTR) break;
  }
  ::close(fd);
  return r == 1;
}

}  // namespace corvid::testkit
