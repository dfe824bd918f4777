// Programs started as a shell or a terminal starts them, for the tests of
// how the console ends: the descriptors the test chooses, the signals that
// end a program at their default, none blocked; or on a pseudo-terminal
// that the test closes as a terminal window closes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "testing/exits.h"

namespace corvid::testkit {

// How a program is started.
struct LaunchIO {
  // The descriptors it gets as 0, 1 and 2; -1: /dev/null.
  int in = -1;
  int out = -1;
  int err = -1;
  // Descriptors closed in it (0, 1 or 2, instead of the above).
  std::vector<int> closed{};
  // A terminal's device (see Terminal): the program leads a session of its
  // own, with the terminal as its controlling terminal and as 0, 1 and 2,
  // as in a terminal window or an ssh session. In, out and err are unused.
  std::string terminal{};
  // A command that starts the program (nohup, say): its words come first.
  std::vector<std::string> through{};
  // The working folder; empty: the test's.
  std::string dir{};
};

// Starts path with args and the complete environment env; its process id.
inline Result<pid_t> Spawn(const std::string& path, const std::vector<std::string>& args,
                           const std::vector<std::string>& env, const LaunchIO& io) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (!io.terminal.empty()) {
    // The first terminal a session leader opens becomes its controlling one.
    posix_spawn_file_actions_addopen(&fa, 0, io.terminal.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&fa, 0, 1);
    posix_spawn_file_actions_adddup2(&fa, 0, 2);
  } else {
    const int fds[3] = {io.in, io.out, io.err};
    for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_adddup2(&fa, fds[fd] >= 0 ? fds[fd] : null, fd);
  }
  for (int fd : io.closed) posix_spawn_file_actions_addclose(&fa, fd);
  if (!io.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, io.dir.c_str());
  // As a shell leaves them: none blocked, those that end a program at their
  // default (this test program may ignore SIGPIPE).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, ending;
  sigemptyset(&none);
  sigemptyset(&ending);
  for (const int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM}) sigaddset(&ending, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &ending);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (!io.terminal.empty()) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> words = io.through;
  words.push_back(path);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<std::string> env_s = env;
  std::vector<char*> argv, envp;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, words[0].c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (null >= 0) ::close(null);
  if (spawned != 0) return Unexpected(SysError("posix_spawn", words[0], spawned));
  return pid;
}

// A program started by Launch; killed and reaped when it goes unless it
// was waited for.
class Launched {
 public:
  explicit Launched(pid_t pid) : pid_(pid) {}
  Launched(Launched&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
  Launched(const Launched&) = delete;
  Launched& operator=(const Launched&) = delete;
  Launched& operator=(Launched&&) = delete;
  ~Launched() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    (void)Wait();
  }

  pid_t pid() const { return pid_; }
  // Whether it ends within limit (it stays to be reaped by Wait).
  bool ExitsWithin(std::chrono::milliseconds limit) const { return testkit::ExitsWithin(pid_, limit); }
  // Its status as a shell shows it: the exit code, or 128 + the signal
  // that ended it.
  int Wait() {
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFSIGNALED(st) ? 128 + WTERMSIG(st) : WEXITSTATUS(st);
  }

 private:
  pid_t pid_;
};

inline Result<Launched> Launch(const std::string& path, const std::vector<std::string>& args,
                               const std::vector<std::string>& env, const LaunchIO& io) {
  auto pid = Spawn(path, args, env, io);
  if (!pid) return Unexpected(pid.error());
  return Launched(*pid);
}

// A pseudo-terminal, the window a program runs in: what the program writes
// there is read and kept as it comes (so it never waits on a full
// terminal), and Close closes the window, which hangs the terminal up.
class Terminal {
 public:
  static Result<std::unique_ptr<Terminal>> Open() {
    std::unique_ptr<Terminal> t(new Terminal());
    t->master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (t->master_ < 0) return Unexpected(SysError("posix_openpt", "", errno));
    if (::grantpt(t->master_) != 0 || ::unlockpt(t->master_) != 0) return Unexpected(SysError("unlockpt", "", errno));
    char name[128];
    if (::ptsname_r(t->master_, name, sizeof name) != 0) return Unexpected(SysError("ptsname", "", errno));
    t->device_ = name;
    // Held here as well, so that the terminal does not read as hung up
    // before the program has opened it.
    t->slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (t->slave_ < 0) return Unexpected(SysError("open", name, errno));
    t->stop_ = ::eventfd(0, EFD_CLOEXEC);
    if (t->stop_ < 0) return Unexpected(SysError("eventfd", "", errno));
    Terminal* self = t.get();
    t->reader_ = std::thread([self] { self->read(); });
    return t;
  }
  ~Terminal() {
    Close();
    if (stop_ >= 0) ::close(stop_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  const std::string& device() const { return device_; }
  std::string text() const {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }
  // The window closes: the programs on the terminal see it hang up.
  void Close() {
    if (reader_.joinable()) {
      const uint64_t one = 1;
      (void)!::write(stop_, &one, sizeof one);
      reader_.join();
    }
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
    master_ = slave_ = -1;
  }

 private:
  Terminal() = default;
  void read() {
    char buf[4096];
    for (;;) {
      pollfd p[2] = {{master_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents != 0) return;
      if (p[0].revents == 0) continue;
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n > 0) {
        std::lock_guard<std::mutex> lock(mu_);
        text_.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // No program holds the terminal any more (EIO): nothing more comes
        // until the window closes.
        pollfd s{stop_, POLLIN, 0};
        while (::poll(&s, 1, -1) < 0 && errno == EINTR) {
        }
        return;
      }
    }
  }

  int master_ = -1;
  int slave_ = -1;
  int stop_ = -1;
  std::string device_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::string text_;
};

}  // namespace corvid::testkit
