// A start line for races between processes. The children stand at it and
// say so; the parent waits until every one of them stands there, then lets
// them all go at once. Without it a parent can only guess how long the
// children take to start, and on a busy machine they would run one after
// the other instead of together.
//
// Two FIFOs in a folder both sides know by path, so any child can take
// part however it was started: the parent holds "go" open for writing and
// reads "ready"; each child opens "go", writes one byte to "ready" and reads
// "go" until the parent closes its end.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

namespace corvid::testkit {

class StartLine {
 public:
  // The FIFOs go into dir, an existing folder of this start only.
  explicit StartLine(std::string dir) : dir_(std::move(dir)) {
    // Read-write opens never wait for the other side; holding "go" open
    // keeps the children's reads waiting, holding "ready" keeps ours.
    if (::mkfifo(Go(dir_).c_str(), 0600) == 0) go_ = ::open(Go(dir_).c_str(), O_RDWR | O_CLOEXEC);
    if (::mkfifo(Ready(dir_).c_str(), 0600) == 0) ready_ = ::open(Ready(dir_).c_str(), O_RDWR | O_CLOEXEC);
  }
  ~StartLine() {
    Release();
    if (ready_ >= 0) ::close(ready_);
  }
  StartLine(const StartLine&) = delete;
  StartLine& operator=(const StartLine&) = delete;

  bool ok() const { return go_ >= 0 && ready_ >= 0; }
  const std::string& dir() const { return dir_; }

  // Parent: true once n children stand at the line; false when they did
  // not all come within limit (a child that failed before it).
  bool WaitReady(int n, std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (n > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{ready_, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      char buf[64];
      const ssize_t got = ::read(ready_, buf, sizeof buf < static_cast<size_t>(n) ? sizeof buf : static_cast<size_t>(n));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      n -= static_cast<int>(got);
    }
    return true;
  }

  // Parent: lets every child go (and any that comes later at once).
  void Release() {
    if (go_ >= 0) ::close(go_);
    go_ = -1;
  }

  // Child: stands at the line in dir until the parent lets it go; false
  // when there is no line there.
  static bool Arrive(const std::string& dir) {
    // Opened without waiting for a writer: a child that comes after the
    // parent let go reads the end at once instead of waiting for ever.
    const int go = ::open(Go(dir).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (go < 0) return false;
    ::fcntl(go, F_SETFL, ::fcntl(go, F_GETFL) & ~O_NONBLOCK);
    // Without waiting for a reader either: with the parent gone there is
    // none, and the child fails instead of hanging.
    const int ready = ::open(Ready(dir).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    bool told = false;
    if (ready >= 0) {
      ssize_t w;
      do {
        w = ::write(ready, "r", 1);
      } while (w < 0 && errno == EINTR);
      told = w == 1;
      ::close(ready);
    }
    char c;
    ssize_t r;
    do {
      r = ::read(go, &c, 1);
    } while (r > 0 || (r < 0 && errno == EINTR));
    ::close(go);
    return told;
  }

 private:
  static std::string Go(const std::string& dir) { return dir + "/start-go"; }
  static std::string Ready(const std::string& dir) { return dir + "/start-ready"; }

  std::string dir_;
  int go_ = -1;
  int ready_ = -1;
};

}  // namespace corvid::testkit
