// Waiting for a child process to end, on a descriptor of the process, so
// that a test never sleeps to see whether it ended.
#pragma once

#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>

namespace corvid::testkit {

// A descriptor of the child pid (pidfd_open(2)), -1 on failure. Through
// the system call: some builds of Debian 12's glibc declare pidfd_open in
// <sys/pidfd.h> without C linkage, and C++ code calling it does not link.
inline int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Whether the child pid ends within limit (it stays to be reaped by its
// Wait).
inline bool ExitsWithin(pid_t pid, std::chrono::milliseconds limit) {
  const int fd = PidfdOpen(pid);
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
