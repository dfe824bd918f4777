// Runs a program in a user namespace of its own, with the id maps the test
// chooses: "0 0 1" is what `unshare -Ur` makes (its root is the kernel's
// root), "0 0 4294967295" maps every id to itself, and still its
// capabilities hold only inside. The maps are written from outside, as
// only a writer with CAP_SETUID above the namespace may map more than its
// own id. Needs root.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "sys/files.h"

namespace corvid::testkit {

struct NamespacedRun {
  int status = -1;  // as a shell shows it (128 + the signal that ended it)
  std::string out;
  std::string err;
};

// Why the kernel gives this process no user namespace of its own (inside
// a chroot, or where a container or a sysctl forbids them); nullopt where
// it does. Asked in a child, which then ends.
inline std::optional<std::string> UserNamespaceRefusal() {
  const pid_t pid = ::fork();
  if (pid < 0) return Sprintf("fork: %s", std::strerror(errno));
  if (pid == 0) ::_exit(::unshare(CLONE_NEWUSER) == 0 ? 0 : (errno & 0xff));
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return std::nullopt;
  if (WIFEXITED(st)) return Sprintf("unshare(CLONE_NEWUSER): %s", std::strerror(WEXITSTATUS(st)));
  return std::string("unshare(CLONE_NEWUSER): the child did not end");
}

inline Result<NamespacedRun> RunInUserNamespace(const std::string& uid_map, const std::string& gid_map,
                                                const std::string& path, const std::vector<std::string>& args,
                                                const std::vector<std::string>& env) {
  std::vector<std::string> argv_s{path};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = env;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  int out[2], err[2], ready[2], go[2];
  for (int* p : {out, err, ready, go}) {
    if (::pipe2(p, O_CLOEXEC) != 0) return Unexpected(Errorf("pipe: %s", std::strerror(errno)));
  }
  auto closeAll = [&] {
    for (int* p : {out, err, ready, go}) {
      for (int i = 0; i < 2; ++i) {
        if (p[i] >= 0) ::close(p[i]);
        p[i] = -1;
      }
    }
  };
  const pid_t pid = ::fork();
  if (pid < 0) {
    closeAll();
    return Unexpected(Errorf("fork: %s", std::strerror(errno)));
  }
  if (pid == 0) {
    // Only system calls from here to exec: the parent has threads.
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    char c = ::unshare(CLONE_NEWUSER) == 0 ? 'u' : 'x';
    (void)!::write(ready[1], &c, 1);
    if (c != 'u' || ::read(go[0], &c, 1) != 1) ::_exit(126);
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  ::close(ready[1]);
  ::close(go[0]);
  out[1] = err[1] = ready[1] = go[0] = -1;
  char c = 0;
  Result<void> mapped;
  if (::read(ready[0], &c, 1) != 1 || c != 'u') {
    mapped = Unexpected(Error("unshare(CLONE_NEWUSER) failed in the child"));
  } else {
    mapped = sys::WriteFile(Sprintf("/proc/%d/uid_map", pid), uid_map + "\n");
    if (mapped) mapped = sys::WriteFile(Sprintf("/proc/%d/gid_map", pid), gid_map + "\n");
  }
  if (mapped) {
    c = 'g';
    (void)!::write(go[1], &c, 1);
  }
  ::close(go[1]);
  go[1] = -1;
  NamespacedRun r;
  struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* into[2] = {&r.out, &r.err};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  closeAll();
  if (!mapped) return Unexpected(mapped.error());
  r.status = WIFSIGNALED(st) ? 128 + WTERMSIG(st) : WEXITSTATUS(st);
  return r;
}

}  // namespace corvid::testkit
