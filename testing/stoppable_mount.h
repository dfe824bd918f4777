// A folder mounted again through FUSE (bindfs) whose daemon a test stops,
// as a NAS share hangs: every call on the mount waits until the daemon
// goes on. Needs root, /dev/fuse and bindfs; Start fails (and tests skip)
// otherwise.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "sys/files.h"
#include "sys/process.h"

namespace corvid::testkit {

class StoppableMount {
 public:
  // Mounts folder `from` at `at` (both exist).
  static Result<std::unique_ptr<StoppableMount>> Start(const std::string& from, const std::string& at) {
    auto bindfs = sys::LookPath("bindfs");
    if (!bindfs) return Unexpected(bindfs.error());
    std::unique_ptr<StoppableMount> m(new StoppableMount());
    m->at_ = at;
    // Changes of the mount table make this readable (POLLPRI).
    const int table = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (table < 0) return Unexpected(SysError("open", "/proc/self/mountinfo", errno));
    auto p = sys::Process::Start(Context::Background(),
                                 sys::Command{.path = *bindfs, .args = {"-f", from, at}, .stderr_writer = &m->log_});
    if (!p) {
      ::close(table);
      return Unexpected(p.error());
    }
    m->daemon_ = std::move(*p);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool mounted = false;
    while (!(mounted = m->mounted()) && std::chrono::steady_clock::now() < end) {
      pollfd changed{table, POLLPRI, 0};
      (void)::poll(&changed, 1, 1000);
    }
    ::close(table);
    if (!mounted) return Unexpected(Error("bindfs did not mount " + at + ": " + m->log_.str()));
    return m;
  }
  ~StoppableMount() {
    Resume();
    if (daemon_) {
      ::umount2(at_.c_str(), MNT_DETACH);
      daemon_->Terminate();
      (void)daemon_->Wait();
    }
  }
  StoppableMount(const StoppableMount&) = delete;
  StoppableMount& operator=(const StoppableMount&) = delete;

  // The share hangs: its daemon stops. A signal stops a process's threads
  // a moment after it is sent, which on a busy machine is time enough for
  // a caller's request to be answered: this returns once every thread has
  // stopped (within 30 s).
  void Stop() {
    ::kill(daemon_->pid(), SIGSTOP);
    (void)waitStopped(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  }
  // The share hangs between two requests: its daemon stops while it holds
  // none. A caller whose request the daemon has taken waits in the kernel
  // until the daemon answers, which not even SIGKILL cuts short; one whose
  // request it has not taken gives way to a signal. Stopped holding one, it
  // goes on and is stopped again, for at most 30 s. Where the kernel's count
  // of the mount's requests (fusectl) cannot be read, it stops as Stop does.
  void StopBetweenRequests() {
    const std::string waiting = connectionDir() + "/waiting";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      ::kill(daemon_->pid(), SIGSTOP);
      if (!waitStopped(end)) return;
      auto n = sys::ReadFile(waiting);
      if (!n || std::atoi(n->c_str()) == 0 || std::chrono::steady_clock::now() >= end) return;
      Resume();
      std::this_thread::yield();
    }
  }
  // It answers again.
  void Resume() {
    if (daemon_) ::kill(daemon_->pid(), SIGCONT);
  }

 private:
  StoppableMount() = default;
  // Whether every thread of the daemon has stopped (by `end`).
  bool waitStopped(std::chrono::steady_clock::time_point end) const {
    const std::string tasks = "/proc/" + std::to_string(daemon_->pid()) + "/task";
    for (;;) {
      bool all = true;
      auto entries = sys::ReadDir(tasks);
      if (!entries) return false;
      for (const auto& e : *entries) {
        auto stat = sys::ReadFile(tasks + "/" + e.name + "/stat");
        const size_t close = stat ? stat->rfind(')') : std::string::npos;
        if (close == std::string::npos || close + 2 >= stat->size()) continue;  // gone
        const char state = (*stat)[close + 2];
        if (state != 'T' && state != 't') all = false;
      }
      if (all) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::yield();
    }
  }
  // The mount's folder in the FUSE control file system, mounted where the
  // system has not (systemd mounts it at boot); "" where it cannot be.
  std::string connectionDir() const {
    const std::string control = "/sys/fs/fuse/connections";
    struct stat st {};
    if (::stat(at_.c_str(), &st) != 0) return "";
    const std::string dir = control + "/" + std::to_string(minor(st.st_dev));
    if (::access(dir.c_str(), F_OK) != 0) (void)::mount("fusectl", control.c_str(), "fusectl", 0, nullptr);
    return ::access(dir.c_str(), F_OK) == 0 ? dir : "";
  }
  bool mounted() const {
    auto table = sys::ReadFile("/proc/self/mountinfo");
    return table && table->find(" " + at_ + " ") != std::string::npos;
  }

  std::string at_;
  StringWriter log_;
  std::unique_ptr<sys::Process> daemon_;
};

}  // namespace corvid::testkit
