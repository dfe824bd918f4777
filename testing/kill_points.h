// Kill points for tests that end a child with SIGKILL at a chosen moment of
// its work. The child stops at each point it passes (Reached) until the
// parent lets it go on, so the parent kills it exactly at the n-th point
// instead of guessing a moment by time. Two pipes carry it: the child
// writes one byte at each point and waits for one byte back.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "testing/self_spawn.h"

namespace corvid::testkit {

class KillPoints {
 public:
  // Parent side. ok() is false when the pipes could not be made.
  KillPoints() {
    int reached[2] = {-1, -1}, go[2] = {-1, -1};
    if (::pipe(reached) != 0 || ::pipe(go) != 0) return;
    reached_ = reached[0];
    child_reached_ = reached[1];
    go_ = go[1];
    child_go_ = go[0];
    // Only the child's ends reach the child.
    ::fcntl(reached_, F_SETFD, FD_CLOEXEC);
    ::fcntl(go_, F_SETFD, FD_CLOEXEC);
  }
  ~KillPoints() {
    for (int fd : {reached_, go_, child_reached_, child_go_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  KillPoints(const KillPoints&) = delete;
  KillPoints& operator=(const KillPoints&) = delete;

  bool ok() const { return reached_ >= 0 && go_ >= 0; }
  // The child's environment entry.
  std::string Env() const { return "CORVID_KILL_POINTS=" + std::to_string(child_reached_) + "," + std::to_string(child_go_); }
  // After the child started: our copies of its ends go, so that its end
  // shows as the end of the pipe.
  void Started() {
    for (int* fd : {&child_reached_, &child_go_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }
  // Lets the child pass n - 1 points and waits until it stands at the n-th
  // (n >= 1). False when it ended first, or stood still for a minute.
  bool WaitAt(int n) {
    for (int i = 1; i <= n; ++i) {
      pollfd p{reached_, POLLIN, 0};
      int r;
      while ((r = ::poll(&p, 1, 60000)) < 0 && errno == EINTR) {
      }
      char b = 0;
      if (r != 1 || ::read(reached_, &b, 1) != 1) return false;
      if (i < n && ::write(go_, "g", 1) != 1) return false;
    }
    return true;
  }

  // Child side: one point of the work. Does nothing outside a child.
  static void Reached() {
    static const std::pair<int, int> fds = [] {
      const char* v = std::getenv("CORVID_KILL_POINTS");
      int a = -1, b = -1;
      if (v == nullptr || std::sscanf(v, "%d,%d", &a, &b) != 2) return std::make_pair(-1, -1);
      return std::make_pair(a, b);
    }();
    if (fds.first < 0) return;
    char b = 'r';
    if (::write(fds.first, &b, 1) != 1) ::_exit(90);
    // The parent's answer, or the end of the parent.
    if (::read(fds.second, &b, 1) != 1) ::_exit(91);
  }

 private:
  int reached_ = -1, go_ = -1;              // ours
  int child_reached_ = -1, child_go_ = -1;  // the child's
};

// Runs this binary's child-mode test `test` with the extra environment
// entries and kills it with SIGKILL when it stands at kill point `at`.
// Gives "" when it was killed there, else what went wrong.
inline std::string KillChildAt(const std::string& test, std::vector<std::string> env, int at) {
  KillPoints points;
  if (!points.ok()) return "no pipes for the kill points";
  env.push_back(points.Env());
  const pid_t pid = SpawnSelf(test, env);
  if (pid <= 0) return "the child did not start";
  points.Started();
  const bool reached = points.WaitAt(at);
  ::kill(pid, SIGKILL);
  int st = 0;
  if (::waitpid(pid, &st, 0) != pid) return "the child was not waited for";
  if (!reached) return "the child ended before point " + std::to_string(at) + ", status " + std::to_string(st);
  if (!WIFSIGNALED(st)) return "the child stopped by itself, status " + std::to_string(st);
  return "";
}

}  // namespace corvid::testkit
