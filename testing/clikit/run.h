// Runs corvid-cli over a throwaway home: in this process through cli::Main
// (the real start-up and dispatcher), or as the built program.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/io.h"
#include "cli/cli.h"
#include "sys/process.h"
#include "testing/clikit/launch.h"
#include "testing/env.h"
#include "testing/exits.h"
#include "testing/tempdir.h"
#include "testing/userns.h"

namespace corvid::testkit {

struct CliResult {
  int status = -1;
  std::string out;
  std::string err;
};

// What the program's standard output is when it takes nothing: a pipe
// whose reader went away (`| head` after head ended), a file system without
// room (/dev/full), or no descriptor at all (`>&-`).
enum class DeadOutput { kReaderGone, kNoRoom, kClosed };

inline std::string DeadOutputName(DeadOutput d) {
  switch (d) {
    case DeadOutput::kReaderGone: return "a pipe whose reader is gone";
    case DeadOutput::kNoRoom: return "/dev/full";
    case DeadOutput::kClosed: return "closed";
  }
  return "?";
}

class CliProgram {
 public:
  CliProgram() : home_path_(home_.path()), env_("KESTREL_HOME", home_path_) {}
  // Over a home that exists already (an EngineHome's, say).
  explicit CliProgram(std::string home) : home_path_(std::move(home)), env_("KESTREL_HOME", home_path_) {}

  const TempDir& home() const { return home_; }

  // In this process; KESTREL_HOME names the home for the whole test.
  CliResult Main(const cli::Words& args, std::function<std::string(const std::string&)> ask = {}) {
    StringWriter out, err;
    cli::Console con{.out = out, .err = err, .terminal = false, .ask_password = std::move(ask)};
    CliResult r;
    r.status = cli::Main(args, con);
    r.out = out.str();
    r.err = err.str();
    return r;
  }

  // The built program, with stdin fed from `input` when given.
  CliResult Exec(const cli::Words& args, std::optional<std::string> input = std::nullopt) {
    StringReader in(input.value_or(""));
    auto ran = sys::RunCapture(Context::Background(), sys::Command{.path = Path(),
                                                                   .args = args,
                                                                   .env = Environment(),
                                                                   .stdin_reader = input ? &in : nullptr});
    CliResult r;
    if (!ran) {
      r.err = ran.error().message();
      return r;
    }
    r.status = ran->status.signaled ? 128 + ran->status.signal : ran->status.code;
    r.out = ran->out;
    r.err = ran->err;
    return r;
  }

  // The built program in a user namespace of its own with these id maps
  // (see RunInUserNamespace).
  CliResult ExecInUserNamespace(const std::string& uid_map, const std::string& gid_map, const cli::Words& args) {
    std::vector<std::string> env = sys::Environ();
    env.push_back("KESTREL_HOME=" + home_path_);
    auto ran = RunInUserNamespace(uid_map, gid_map, Path(), args, env);
    if (!ran) return CliResult{.status = -1, .out = "", .err = ran.error().message()};
    return CliResult{.status = ran->status, .out = ran->out, .err = ran->err};
  }

  // The built program running, for tests that signal it or feed its
  // outputs meanwhile: io gives its descriptors and writers (its path,
  // words and environment are filled in here).
  Result<std::unique_ptr<sys::Process>> Start(const cli::Words& args, sys::Command io = {}) {
    io.path = Path();
    io.args = args;
    io.env = Environment();
    return sys::Process::Start(Context::Background(), std::move(io));
  }

  // The built program with its standard output on out_fd, a file the
  // caller opened (as a shell's `>` or `>>` would); what it prints on
  // standard error comes back in err.
  CliResult ExecInto(const cli::Words& args, int out_fd) {
    StringWriter err;
    CliResult r;
    auto started = Start(args, sys::Command{.stdout_fd = out_fd, .stderr_writer = &err});
    if (!started) {
      r.err = started.error().message();
      return r;
    }
    auto status = (*started)->Wait();
    r.err = err.str();
    if (!status) {
      r.err += status.error().message();
      return r;
    }
    r.status = status->signaled ? 128 + status->signal : status->code;
    return r;
  }

  // The built program with a standard output that takes nothing (and the
  // other descriptors closed as closed_too says, 0 or 2). Its status is as
  // a shell shows it (128 + the signal that ended it); one still running
  // after limit is killed and comes back with status -1. Its standard
  // error comes back in err.
  CliResult ExecDead(const cli::Words& args, DeadOutput out, std::chrono::milliseconds limit,
                     std::vector<int> closed_too = {}) {
    auto run = StartDead(args, out, std::move(closed_too));
    if (!run) return CliResult{.status = -1, .out = "", .err = run.error().message()};
    return run->Finish(limit);
  }

  // The built program running with a standard output that takes nothing,
  // started as a shell starts it (no signal blocked, SIGPIPE at its
  // default); its standard error is read as it comes.
  class DeadRun {
   public:
    DeadRun(pid_t pid, int pidfd, int err_fd) : pid_(pid), pidfd_(pidfd), err_fd_(err_fd) {}
    DeadRun(DeadRun&& o) noexcept
        : pid_(std::exchange(o.pid_, -1)),
          pidfd_(std::exchange(o.pidfd_, -1)),
          err_fd_(std::exchange(o.err_fd_, -1)),
          exited_(o.exited_),
          err_(std::move(o.err_)) {}
    DeadRun(const DeadRun&) = delete;
    DeadRun& operator=(const DeadRun&) = delete;
    DeadRun& operator=(DeadRun&&) = delete;
    ~DeadRun() {
      if (pid_ > 0) (void)Finish(std::chrono::milliseconds(0));
    }

    pid_t pid() const { return pid_; }
    // Its standard error so far.
    const std::string& err() const { return err_; }
    // Reads its standard error until it holds text, it ended, or limit
    // passed; whether it holds text.
    bool WaitForErr(std::string_view text, std::chrono::milliseconds limit) {
      pump(limit, [&] { return err_.find(text) != std::string::npos; });
      return err_.find(text) != std::string::npos;
    }
    // Whether it has not ended yet (what it wrote meanwhile is read).
    bool Running() {
      pump(std::chrono::milliseconds(0), [] { return false; });
      return !exited_;
    }
    // Its standard error to its end, and its end, within limit; still
    // running then, it is killed and comes back with status -1.
    CliResult Finish(std::chrono::milliseconds limit) {
      CliResult r;
      if (pid_ <= 0) return r;
      pump(limit, [] { return false; });
      if (!exited_) ::kill(pid_, SIGKILL);
      int st = 0;
      while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
      if (err_fd_ >= 0) ::close(err_fd_);
      if (pidfd_ >= 0) ::close(pidfd_);
      err_fd_ = pidfd_ = -1;
      r.err = err_;
      if (!exited_) {
        r.err += Sprintf("[still running after %d ms: killed]", limit.count());
        return r;
      }
      r.status = WIFSIGNALED(st) ? 128 + WTERMSIG(st) : WEXITSTATUS(st);
      return r;
    }

   private:
    // Reads standard error and watches for the end until done() holds, both
    // standard error and the process ended, or limit passed.
    template <class Done>
    void pump(std::chrono::milliseconds limit, Done done) {
      const auto end = std::chrono::steady_clock::now() + limit;
      char buf[4096];
      while (!done() && (err_fd_ >= 0 || !exited_)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p[2] = {{err_fd_, POLLIN, 0}, {exited_ ? -1 : pidfd_, POLLIN, 0}};
        const int n = ::poll(p, 2, static_cast<int>(std::max<int64_t>(left.count(), 0)));
        if (n < 0 && errno != EINTR) break;
        if (n == 0) break;  // limit passed
        if (n > 0 && p[0].revents != 0) {
          const ssize_t got = ::read(err_fd_, buf, sizeof buf);
          if (got > 0) {
            err_.append(buf, static_cast<size_t>(got));
          } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
            ::close(err_fd_);
            err_fd_ = -1;
          }
        }
        if (n > 0 && p[1].revents != 0) exited_ = true;
      }
    }

    pid_t pid_;
    int pidfd_;
    int err_fd_;
    bool exited_ = false;
    std::string err_;
  };

  Result<DeadRun> StartDead(const cli::Words& args, DeadOutput out, std::vector<int> closed_too = {}) {
    int err_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return Unexpected(SysError("pipe", "", errno));
    int out_fd = -1;
    if (out == DeadOutput::kReaderGone) {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) return Unexpected(SysError("pipe", "", errno));
      ::close(p[0]);
      out_fd = p[1];
    } else if (out == DeadOutput::kNoRoom) {
      out_fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    }
    LaunchIO io{.in = -1, .out = out_fd, .err = err_pipe[1], .closed = std::move(closed_too)};
    if (out_fd < 0) io.closed.push_back(1);
    auto pid = Spawn(Path(), args, Environment(), io);
    ::close(err_pipe[1]);
    if (out_fd >= 0) ::close(out_fd);
    if (!pid) {
      ::close(err_pipe[0]);
      return Unexpected(pid.error());
    }
    return DeadRun(*pid, PidfdOpen(*pid), err_pipe[0]);
  }

  // The built program as a shell or a terminal starts it (see LaunchIO).
  Result<Launched> Launch(const cli::Words& args, const LaunchIO& io) {
    return testkit::Launch(Path(), args, Environment(), io);
  }

  // The test's environment with the home in KESTREL_HOME.
  std::vector<std::string> Environment() const {
    std::vector<std::string> env = sys::Environ();
    env.push_back("KESTREL_HOME=" + home_path_);
    return env;
  }

  static std::string Path() { return std::string(CORVID_BINARY_DIR) + "/cmd/corvid-cli/corvid-cli"; }

 private:
  TempDir home_{"corvid-cli-home-"};
  std::string home_path_;
  ScopedEnv env_;
};

}  // namespace corvid::testkit
