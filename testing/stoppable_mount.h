// A folder mounted again through FUSE (bindfs) whose daemon a test stops,
// as a NAS share hangs: every call on the mount waits until the daemon
// goes on. Needs root, /dev/fuse and bindfs; Start fails (and tests skip)
// otherwise.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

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

  // The share hangs: its daemon stops.
  void Stop() { ::kill(daemon_->pid(), SIGSTOP); }
  // It answers again.
  void Resume() {
    if (daemon_) ::kill(daemon_->pid(), SIGCONT);
  }

 private:
  StoppableMount() = default;
  bool mounted() const {
    auto table = sys::ReadFile("/proc/self/mountinfo");
    return table && table->find(" " + at_ + " ") != std::string::npos;
  }

  std::string at_;
  StringWriter log_;
  std::unique_ptr<sys::Process> daemon_;
};

}  // namespace corvid::testkit
