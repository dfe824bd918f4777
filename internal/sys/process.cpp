/*
 * Starts child programs with their standard streams wired to pipes, given descriptors or
 * /dev/null, and sees them to their end. Start spawns the child as leader of its own process group
 * and starts the threads that feed its input and copy its output; Wait reaps it, joins those
 * threads and yields the status. The cancel callback, the feeder and the SIGKILL timer share a
 * KillState, whose lock decides whether a signal may still be sent. A global set of these states
 * serves the end of the whole process. Helpers split output into lines, edit environments and look
 * up programs.
 */
#include "sys/process.h"

#include <fcntl.h>
#include <sched.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/strings.h"
#include "base/timer.h"

extern char** environ;

namespace corvid::sys {
namespace {

// Writes into a closed pipe must fail with EPIPE instead of killing us.
void IgnoreSigpipeOnce() {
  // The disposition holds for the whole process and would be inherited through exec; Start sets
  // the child's signals back to their defaults.
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

void WipeEnvironment(std::vector<std::string>& env) {
  // The whole capacity is overwritten, not only the current length, since a string that was longer
  // before may still hold old bytes behind its end. explicit_bzero is used because a plain memset
  // before clear() could be optimised away.
  for (auto& e : env) ::explicit_bzero(e.data(), e.capacity());
  env.clear();
}

// The child would see every text only up to its first NUL: a program or
// an argument other than the one checked, a password cut short. Such a
// command is refused, never started with cut texts. An environment entry is
// named by its variable only (its value may be a secret).
Result<void> RefuseNulTexts(const Command& cmd) {
  CORVID_TRY(base::RefuseNul("Command: program path", cmd.path));
  CORVID_TRY(base::RefuseNul("Command: argv[0]", cmd.argv0));
  CORVID_TRY(base::RefuseNul("Command: working directory", cmd.dir));
  for (size_t i = 0; i < cmd.args.size(); ++i) {
    if (base::HasNul(cmd.args[i])) return base::RefuseNul(Sprintf("Command: argument %d", i + 1), cmd.args[i]);
  }
  if (cmd.env) {
    for (const std::string& e : *cmd.env) {
      if (!base::HasNul(e)) continue;
      // The name ends at the "=" or at the NUL, whichever comes first, so no part of the value
      // gets into the message: "PW=a\0b" is reported as PW. Without a "=", find gives npos and the
      // NUL decides.
      const std::string name = e.substr(0, std::min(e.find('='), e.find('\0')));
      return base::RefuseNul(Sprintf("Command: environment entry %s", name), e);
    }
  }
  return {};
}

// Borrows its descriptor: Impl's stdout_fd or stderr_fd owns it and closes it, so the reader must
// not be used after that.
class FdReader : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t r = ::read(fd_, buf, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno == EINTR) continue;
      return Unexpected(SysError("read", "|0", errno));
    }
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A pipe may take only part of the data, so the loop goes on with what is left. Once the child has
// closed its input the write fails with EPIPE, which ends the loop with an error.
Result<void> WriteAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return Unexpected(SysError("write", "|1", errno));
    }
    data.remove_prefix(static_cast<size_t>(w));
  }
  return {};
}

// Setting the variable to -1 makes a second call do nothing; the clean-up in Start, Wait and the
// destructor rely on that.
void CloseFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Signals the process group; shared with the context's cancel callback and
// the SIGKILL timer, which may outlive the Process object. Start holds mu
// while it spawns, so a cancellation either comes first (terminating is set
// and nothing is started) or reaches the child before cancel() returns.
struct KillState : std::enable_shared_from_this<KillState> {
  std::mutex mu;
  // Equals the child's pid, as Start makes it the leader of a new group. Written once, before the
  // state joins the live children.
  pid_t pgid = -1;  // -1 until the child exists
  bool reaped = false;
  // Stays set once it is: a second Terminate returns early, so it neither signals again nor
  // restarts the grace period.
  bool terminating = false;
  Clock::time_point terminated_at{};  // once terminating, with the child there
  std::chrono::milliseconds grace{5000};
  Timer kill_timer;

  void Terminate() {
    std::lock_guard<std::mutex> lock(mu);
    if (reaped || terminating) return;
    terminating = true;
    if (pgid < 0) return;  // not started: Start sees terminating and starts nothing
    terminated_at = Clock::now();
    ::kill(-pgid, SIGTERM);
    // The timer belongs to this object, so a strong pointer in its callback would form a cycle and
    // keep the state alive until the timer ran.
    std::weak_ptr<KillState> weak = shared_from_this();
    kill_timer = AfterFunc(grace, [weak] {
      if (auto self = weak.lock()) self->Kill();
    });
  }

  // Needs a child that exists: with pgid still -1, -pgid would name process 1. Its callers keep to
  // this: the timer is set only after the pgid check in Terminate, and the others act on children
  // already spawned.
  void Kill() {
    std::lock_guard<std::mutex> lock(mu);
    // Checked under mu because the kernel may give the id to another process once the child is
    // reaped.
    if (!reaped) ::kill(-pgid, SIGKILL);
  }

  void MarkReaped();
};

// Every child started and not reaped yet, for the process's own end
// (ChildrenGraceEnd, KillAllChildren). Taken before a KillState's mu, never
// inside it.
struct Children {
  std::mutex mu;
  // Shares ownership, so the state stays usable here while its Process goes away in another
  // thread.
  std::set<std::shared_ptr<KillState>> live;
};

Children& TheChildren() {
  static auto* c = new Children();  // leaked: the last jobs may end during exit
  return *c;
}

void KillState::MarkReaped() {
  {
    // The block ends before the children's lock is taken, which keeps the lock order; holding both
    // here could deadlock with ChildrenGraceEnd if that nested them.
    std::lock_guard<std::mutex> lock(mu);
    reaped = true;
    kill_timer.Stop();
  }
  Children& c = TheChildren();
  std::lock_guard<std::mutex> lock(c.mu);
  c.live.erase(shared_from_this());
}

// Whether the child has ended (a zombie counts: it is only not reaped yet).
bool Exited(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT leaves the zombie for Wait to reap. With WNOHANG a child still running gives 0 and
  // leaves si_pid zero, hence the zeroed info. A failing call (ECHILD, already reaped) counts as
  // ended.
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
  return info.si_pid != 0;
}

// Copies a pipe into a writer until the child closes it, then closes it.
// After a writer failure the rest is still drained so the child never blocks.
std::thread CopyThread(int fd, Writer* w) {
  // The thread owns fd, while w must live until Wait has joined the thread. The end of the pipe
  // comes when every process holding its write end has closed it, so a grandchild that inherited
  // it keeps the thread reading after the child itself is gone.
  return std::thread([fd, w] {
    char buf[65536];
    bool sink_ok = true;
    for (;;) {
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      if (sink_ok) sink_ok = static_cast<bool>(w->Write(std::string_view(buf, static_cast<size_t>(r))));
    }
    ::close(fd);
  });
}

}  // namespace

std::string ExitStatus::String() const {
  if (signaled) {
    const char* name = ::strsignal(signal);
    return Sprintf("signal: %s", name != nullptr ? name : "unknown");
  }
  return Sprintf("exit status %d", code);
}

Error ExitError(const ExitStatus& s) {
  // The status travels along as a detail beside its text, so the code or signal need not be parsed
  // back out of the message.
  return Error(s.String(), std::nullopt, std::make_shared<ExitDetail>(s));
}

// The feeder thread's outcome, read by Wait after joining it.
struct StdinFeed {
  int fd = -1;  // still open after a reader error: closed once the child is reaped
  std::optional<Error> err;
  // Grows only after a whole buffer was written; if the child closes its input partway through
  // one, the part it took is not counted.
  uint64_t bytes = 0;
};

// Kept on the heap, as the feeder thread holds a pointer to feed: its address must not change, and
// it must outlive the thread, which Wait joins.
struct Process::Impl {
  std::shared_ptr<KillState> kill = std::make_shared<KillState>();
  StdinFeed feed;
  CancelRegistration cancel_reg;
  int stdout_fd = -1;  // read ends, for the caller (pipe mode)
  int stderr_fd = -1;
  std::unique_ptr<FdReader> stdout_reader;
  std::unique_ptr<FdReader> stderr_reader;
  std::thread stdin_thread, stdout_thread, stderr_thread;
  bool waited = false;
  ExitStatus status;

  void JoinAll() {
    if (stdin_thread.joinable()) stdin_thread.join();
    if (stdout_thread.joinable()) stdout_thread.join();
    if (stderr_thread.joinable()) stderr_thread.join();
  }
};

// The checks, the pipes and the spawn come before any thread is started, so an error return has
// only descriptors to close. Those are the ones opened here; stdin_fd and stdout_fd stay the
// caller's and are not closed.
Result<std::unique_ptr<Process>> Process::Start(const Context& ctx, Command cmd) {
  IgnoreSigpipeOnce();
  if (auto e = ctx.Err()) return Unexpected(*e);
  if (auto refused = RefuseNulTexts(cmd); !refused) {
    if (cmd.env) WipeEnvironment(*cmd.env);
    return Unexpected(refused.error());
  }
  // An input that can hand over a descriptor is read by the child directly, without a pipe or a
  // feeder thread. StdinBytes then stays 0 and StdinError empty.
  if (auto* direct = dynamic_cast<DirectInput*>(cmd.stdin_reader); direct != nullptr && cmd.stdin_fd < 0) {
    cmd.stdin_fd = direct->InputFd();
    cmd.stdin_reader = nullptr;
  }
  if (cmd.stdin_fd >= 0 && cmd.stdin_reader != nullptr) {
    return Unexpected(Error("Command: stdin_fd and stdin_reader are both set"));
  }
  if (cmd.stdout_fd >= 0 && (cmd.stdout_pipe || cmd.stdout_writer != nullptr)) {
    return Unexpected(Error("Command: stdout_fd and a stdout pipe or writer are both set"));
  }

  // -1 marks what is not open yet, so cleanup can run after any of the steps below.
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  int devnull = -1;
  auto cleanup = [&] {
    for (int* p : {in, out, err}) {
      CloseFd(p[0]);
      CloseFd(p[1]);
    }
    CloseFd(devnull);
  };
  auto fail = [&](const char* op) {
    // Saved first, as the closes in cleanup may change errno.
    int e = errno;
    cleanup();
    return Unexpected(SysError(op, "", e));
  };
  devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return fail("open /dev/null");
  if (cmd.stdin_reader != nullptr && ::pipe2(in, O_CLOEXEC) != 0) return fail("pipe");
  bool want_out = cmd.stdout_pipe || cmd.stdout_writer != nullptr;
  if (want_out && ::pipe2(out, O_CLOEXEC) != 0) return fail("pipe");
  bool want_err = cmd.stderr_pipe || cmd.stderr_writer != nullptr;
  if (want_err && ::pipe2(err, O_CLOEXEC) != 0) return fail("pipe");

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int child_in = cmd.stdin_fd >= 0 ? cmd.stdin_fd : (in[0] >= 0 ? in[0] : devnull);
  int child_out = cmd.stdout_fd >= 0 ? cmd.stdout_fd : (out[1] >= 0 ? out[1] : devnull);
  // The descriptors opened here are close-on-exec, but the copies dup2 makes are not, so 0, 1 and
  // 2 survive the exec.
  posix_spawn_file_actions_adddup2(&fa, child_in, 0);
  posix_spawn_file_actions_adddup2(&fa, child_out, 1);
  posix_spawn_file_actions_adddup2(&fa, err[1] >= 0 ? err[1] : devnull, 2);
  // Nothing else of ours reaches the child, whatever a library opened without O_CLOEXEC.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // The file actions run in the child before the exec, so a relative program path is resolved from
  // this directory and not from ours.
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, cmd.dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Each attribute set below takes effect only if its flag is given here.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // 0 makes the child the leader of a group whose id is its own pid. A signal to -pgid therefore
  // also reaches the processes it starts, unless they move to another group.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The dispositions of SIGKILL and SIGSTOP cannot be changed, so they are left out of the set.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  // The mask would otherwise be inherited from the calling thread, and a SIGTERM blocked there
  // would never stop the child.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<std::string> argv_s;
  argv_s.push_back(cmd.argv0.empty() ? cmd.path : cmd.argv0);
  for (auto& a : cmd.args) argv_s.push_back(a);
  std::vector<char*> argv;
  // Pointers are taken only when argv_s is complete: a growing vector moves its strings, and a
  // short string's characters move with it. The same holds for env_s and envp below.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Without cmd.env the child gets this process's environment; an env that is set but empty gives
  // it none at all.
  std::vector<std::string> env_s = DedupEnv(cmd.env ? *cmd.env : Environ());
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The cancel callback is in place before the child exists: a caller that
  // cancels while this runs and then acts on the child being stopped (ends
  // its input, say) must never find it still running unsignalled.
  auto kill = std::make_shared<KillState>();
  kill->grace = cmd.kill_grace;
  std::weak_ptr<KillState> weak = kill;
  CancelRegistration cancel_reg = ctx.OnCancel([weak] {
    if (auto k = weak.lock()) k->Terminate();
  });
  pid_t pid = -1;
  int rc = 0;
  bool cancelled = false;
  {
    std::lock_guard<std::mutex> lock(kill->mu);
    cancelled = kill->terminating;
    if (!cancelled) {
      rc = ::posix_spawn(&pid, cmd.path.c_str(), &fa, &attr, argv.data(), envp.data());
      if (rc == 0) kill->pgid = pid;
    }
  }
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The environment carries passwords for restic and the database tools;
  // the child has its own copy now, ours is overwritten.
  WipeEnvironment(env_s);
  if (cmd.env) WipeEnvironment(*cmd.env);
  if (cancelled) {
    cleanup();
    return Unexpected(ctx.Err().value_or(ErrCancelled));
  }
  // posix_spawn returns its error number instead of setting errno, so rc is what is reported.
  if (rc != 0) {
    cleanup();
    return Unexpected(SysError("fork/exec", cmd.path, rc));
  }
  {
    Children& c = TheChildren();
    std::lock_guard<std::mutex> lock(c.mu);
    c.live.insert(kill);
  }
  // Our copies of the child's ends must go: while out[1] or err[1] stayed open here, reading the
  // output would never come to an end, and while in[0] did, writing to a child that is gone would
  // block instead of failing.
  CloseFd(in[0]);
  CloseFd(out[1]);
  CloseFd(err[1]);
  CloseFd(devnull);

  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  p->impl_ = std::make_unique<Impl>();
  Impl& im = *p->impl_;
  im.kill = kill;
  im.cancel_reg = std::move(cancel_reg);

  if (cmd.stdin_reader != nullptr) {
    im.feed.fd = in[1];
    Reader* r = cmd.stdin_reader;
    StdinFeed* feed = &im.feed;
    std::shared_ptr<KillState> kill = im.kill;
    // The reader must stay valid until Wait has joined this thread. If it blocks in Read, Wait
    // blocks too, even with the child already gone.
    im.stdin_thread = std::thread([feed, r, kill] {
      std::string buf(256 * 1024, '\0');
      for (;;) {
        auto n = r->Read(buf.data(), buf.size());
        if (!n) {
          // Closing the pipe now would look like the end of the stream: a
          // program such as restic would store the cut-off data as a whole.
          // It is stopped instead, with its input still open (Wait closes it).
          feed->err = n.error();
          kill->Terminate();
          return;
        }
        if (*n == 0) break;
        // Not recorded as an error: a child may close its input before reading all of it, and its
        // exit status tells whether that was a failure.
        if (!WriteAllFd(feed->fd, std::string_view(buf.data(), *n))) break;
        feed->bytes += *n;
      }
      // Closing the pipe is what tells the child that its input is complete.
      CloseFd(feed->fd);
    });
  }
  if (cmd.stdout_pipe) {
    im.stdout_fd = out[0];
    im.stdout_reader = std::make_unique<FdReader>(out[0]);
  } else if (cmd.stdout_writer != nullptr) {
    im.stdout_thread = CopyThread(out[0], cmd.stdout_writer);
  }
  if (cmd.stderr_pipe) {
    im.stderr_fd = err[0];
    im.stderr_reader = std::make_unique<FdReader>(err[0]);
  } else if (cmd.stderr_writer != nullptr) {
    im.stderr_thread = CopyThread(err[0], cmd.stderr_writer);
  }
  return p;
}

Process::~Process() {
  if (!impl_) return;
  if (!impl_->waited) {
    // A child nobody waited for gets SIGKILL at once, without the grace period; Wait then reaps it
    // and joins the threads, which still use impl_.
    impl_->kill->Kill();
    CloseStdout();
    CloseFd(impl_->stderr_fd);
    (void)Wait();
  }
  CloseFd(impl_->stdout_fd);
  CloseFd(impl_->stderr_fd);
}

// Only for a child started with stdout_pipe; without it the pointer is null. Stderr likewise needs
// stderr_pipe.
Reader& Process::Stdout() { return *impl_->stdout_reader; }

Reader& Process::Stderr() { return *impl_->stderr_reader; }

void Process::CloseStdout() { CloseFd(impl_->stdout_fd); }

void Process::Terminate() { impl_->kill->Terminate(); }

// The feeder thread writes this and the byte count without a lock, so both may be read only after
// Wait has joined it.
std::optional<Error> Process::StdinError() const { return impl_->feed.err; }

uint64_t Process::StdinBytes() const { return impl_->feed.bytes; }

// In pipe mode the caller reads the output first: a child blocked on a full pipe never exits, and
// this would wait for it without end. A call after a successful one returns the stored status.
Result<ExitStatus> Process::Wait() {
  Impl& im = *impl_;
  if (im.waited) return im.status;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  // Kept for the error below, since the calls in between may overwrite errno.
  int werr = errno;
  // Comes before the joins, which may take long: from here on neither the timer nor a cancellation
  // signals an id that is no longer the child's.
  im.kill->MarkReaped();
  im.cancel_reg.Release();
  im.JoinAll();
  // Still open only where the feeder stopped on a reader error; with the child reaped, closing it
  // can no longer pass for a complete input.
  CloseFd(im.feed.fd);
  im.waited = true;
  if (r < 0) return Unexpected(SysError("wait", "", werr));
  if (WIFSIGNALED(st)) {
    im.status.signaled = true;
    im.status.signal = WTERMSIG(st);
  } else {
    im.status.code = WEXITSTATUS(st);
  }
  return im.status;
}

// Watches both pipes from one thread, so the child cannot block on a full stderr while stdout is
// being read, or the other way round. It returns when both have ended; the child is still to be
// reaped with Wait.
Result<void> PumpOutput(Process& p, const OutputHandlers& h) {
  FdReader* out = p.impl_->stdout_reader.get();
  FdReader* err = p.impl_->stderr_reader.get();
  if (out == nullptr || err == nullptr || p.impl_->stdout_fd < 0 || p.impl_->stderr_fd < 0) {
    return Unexpected(Error("PumpOutput needs open stdout and stderr pipes"));
  }
  LineSplitter lines(h.max_line);
  const LineSplitter::LineFn on_line = [&](std::string_view l) {
    if (h.stdout_line) h.stdout_line(l);
  };
  std::string buf(64 * 1024, '\0');
  bool out_open = true, err_open = true;
  std::optional<Error> read_err;
  while (out_open || err_open) {
    pollfd fds[2];
    nfds_t n = 0;
    if (out_open) fds[n++] = pollfd{out->fd(), POLLIN, 0};
    if (err_open) fds[n++] = pollfd{err->fd(), POLLIN, 0};
    int r = ::poll(fds, n, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Unexpected(SysError("poll", "", errno));
    }
    for (nfds_t i = 0; i < n; ++i) {
      // Any event leads to a read, POLLHUP included: what is left in the pipe comes first, then 0
      // for its end.
      if (fds[i].revents == 0) continue;
      // The slot does not tell the stream: once stdout has ended, stderr moves to fds[0].
      const bool is_out = out_open && fds[i].fd == out->fd();
      auto got = (is_out ? out : err)->Read(buf.data(), buf.size());
      if (!got || *got == 0) {
        // The first read error is kept while the other stream is still drained, so the child is
        // not blocked by it. It is returned in place of the last unfinished line.
        if (!got && !read_err) read_err = got.error();
        (is_out ? out_open : err_open) = false;
        continue;
      }
      std::string_view data(buf.data(), *got);
      if (is_out) {
        // After a line that is too long this drops its input, but reading goes on; Finish reports
        // the error at the end.
        lines.Feed(data, on_line);
      } else if (h.stderr_data) {
        h.stderr_data(data);
      }
    }
  }
  if (read_err) return Unexpected(*read_err);
  return lines.Finish(on_line);
}

Result<Output> RunCapture(const Context& ctx, Command cmd, size_t limit) {
  // Declared before proc, so they are destroyed after it: its copy threads write into them until
  // they are joined.
  CappedBuffer out(limit), err(limit);
  cmd.stdout_pipe = false;
  cmd.stdout_writer = &out;
  cmd.stderr_writer = &err;
  CORVID_ASSIGN_OR_RETURN(auto proc, Process::Start(ctx, std::move(cmd)));
  CORVID_ASSIGN_OR_RETURN(ExitStatus st, proc->Wait());
  // Asked after the child has ended, so a child stopped by a cancellation is reported as that and
  // not as killed by a signal. A non-zero exit is no error here; it is in the Output.
  if (auto e = ctx.Err()) return Unexpected(*e);
  return Output{st, out.Take(), err.Take()};
}

// Keeps an unfinished line between calls: "ab\ncd" passes on "ab" and holds "cd", and a following
// "e\r\n" completes "cde". The view given to fn is valid only during that call, as line_ is
// cleared after it.
void LineSplitter::Feed(std::string_view chunk, const LineFn& fn) {
  if (too_long_) return;
  while (!chunk.empty()) {
    size_t nl = chunk.find('\n');
    std::string_view part = chunk.substr(0, nl);
    // A carriage return counts towards the limit and the line feed does not: with a limit of 4,
    // "abcd\n" passes and "abcd\r\n" is too long.
    if (line_.size() + part.size() > max_line_) {
      too_long_ = true;
      line_.clear();
      line_.shrink_to_fit();
      return;
    }
    line_.append(part);
    if (nl == std::string_view::npos) return;
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    fn(line_);
    line_.clear();
    chunk.remove_prefix(nl + 1);
  }
}

Result<void> LineSplitter::Finish(const LineFn& fn) {
  if (too_long_) return Unexpected(ErrLineTooLong);
  // A last line without a line feed still counts, but nothing after the final one does: "a\nb"
  // gives two lines, "a\n" one.
  if (!line_.empty()) {
    if (line_.back() == '\r') line_.pop_back();
    fn(line_);
    line_.clear();
  }
  return {};
}

Result<void> ReadLines(Reader& r, size_t max_line, const std::function<void(std::string_view)>& fn) {
  LineSplitter lines(max_line);
  std::string buf(64 * 1024, '\0');
  for (;;) {
    CORVID_ASSIGN_OR_RETURN(size_t n, r.Read(buf.data(), buf.size()));
    if (n == 0) break;
    lines.Feed(std::string_view(buf.data(), n), fn);
  }
  return lines.Finish(fn);
}

std::optional<Clock::time_point> ChildrenGraceEnd(Clock::time_point from) {
  std::vector<std::shared_ptr<KillState>> live;
  {
    Children& c = TheChildren();
    std::lock_guard<std::mutex> lock(c.mu);
    // Copied so that the set's lock is not held while each child is looked at.
    live.assign(c.live.begin(), c.live.end());
  }
  std::optional<Clock::time_point> end;
  for (const auto& k : live) {
    std::lock_guard<std::mutex> lock(k->mu);
    if (k->reaped || Exited(k->pgid)) continue;
    // A child's grace runs from its SIGTERM, but not from before `from`; one not yet told is taken
    // as told at `from`. With a grace of 5 s, one child told 3 s after `from` and another not
    // told, the ends are 8 s and 5 s after it, and 8 s is returned.
    const Clock::time_point told = k->terminating ? std::max(k->terminated_at, from) : from;
    end = std::max(end.value_or(told + k->grace), told + k->grace);
  }
  return end;
}

void KillAllChildren(Clock::time_point reap_until) {
  std::vector<std::shared_ptr<KillState>> live;
  {
    Children& c = TheChildren();
    std::lock_guard<std::mutex> lock(c.mu);
    live.assign(c.live.begin(), c.live.end());
  }
  // Not reaped, so each group id is still its child's.
  for (const auto& k : live) k->Kill();
  for (const auto& k : live) {
    // A pidfd becomes readable when the process ends, which allows waiting with a timeout; waitpid
    // has none.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, k->pgid, 0));
    if (fd < 0) continue;  // reaped meanwhile
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(reap_until - Clock::now());
      pollfd p{fd, POLLIN, 0};
      // Held at 0 or above, since poll takes a negative timeout as no limit; past the deadline
      // each child is only checked once. An interrupted poll comes back here and counts the time
      // left anew.
      const int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    ::close(fd);
    (void)::waitpid(k->pgid, nullptr, WNOHANG);
  }
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

// The last value of a name wins but takes the first one's place: A=1, B=2, A=3 becomes A=3, B=2.
// An entry without "=" counts as a name as a whole.
std::vector<std::string> DedupEnv(const std::vector<std::string>& env) {
  std::map<std::string, size_t> pos;
  std::vector<std::string> out;
  for (const auto& e : env) {
    std::string name = e.substr(0, e.find('='));
    auto it = pos.find(name);
    if (it == pos.end()) {
      pos.emplace(name, out.size());
      out.push_back(e);
    } else {
      out[it->second] = e;
    }
  }
  return out;
}

std::vector<std::string> WithoutEnv(const std::vector<std::string>& env, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& e : env) {
    std::string name = e.substr(0, e.find('='));
    bool drop = false;
    for (const auto& n : names) drop = drop || n == name;
    if (!drop) out.push_back(e);
  }
  return out;
}

std::optional<std::string> Getenv(const std::string& name) {
  if (base::HasNul(name)) return std::nullopt;  // no variable has such a name
  const char* v = std::getenv(name.c_str());
  // Unset is nullopt; a variable set to nothing comes back as an empty string.
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

namespace {
bool IsExecutableFile(const std::string& p) {
  struct stat st;
  // The file type is checked too, because a directory with search permission also passes access
  // with X_OK.
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}
}  // namespace

Result<std::string> LookPath(std::string_view name, std::string_view path_list) {
  CORVID_TRY(base::RefuseNul("exec: program name", name));
  // A name with a slash is a path already: it is tested as it stands and never searched for in the
  // list.
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    if (IsExecutableFile(p)) return p;
    return Unexpected(Errorf("exec: %q: not an executable file", name));
  }
  size_t start = 0;
  while (start <= path_list.size()) {
    size_t colon = path_list.find(':', start);
    std::string_view dir = path_list.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    // Empty and relative entries would search the working directory, which
    // lets whoever controls it plant a program.
    if (!dir.empty() && dir[0] == '/') {
      std::string p(dir);
      if (p.back() != '/') p += '/';
      p += name;
      if (IsExecutableFile(p)) return p;
    }
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return Unexpected(Errorf("exec: %q: executable file not found in $PATH", name));
}

Result<std::string> LookPath(std::string_view name) {
  auto path = Getenv("PATH");
  // An unset PATH acts as an empty list: a plain name is then not found, as no default directories
  // are filled in.
  return LookPath(name, path ? *path : std::string());
}

Result<Command> ToolCommand(std::string_view program, std::vector<std::string> args) {
  CORVID_ASSIGN_OR_RETURN(std::string path, LookPath(program));
  // The path found is what gets executed, while the program sees itself called by the name that
  // was asked for.
  return Command{.path = std::move(path), .args = std::move(args), .argv0 = std::string(program)};
}

Result<std::string> Executable() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return Unexpected(SysError("readlink", "/proc/self/exe", errno));
  // readlink writes no terminating NUL, so the length comes from its result.
  return std::string(buf, static_cast<size_t>(n));
}

int UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the CPUs this process may run on, not those of the machine: limited to 4 of 64, it
  // gives 4. Where the call fails, hardware_concurrency stands in, which may return 0, hence the
  // lower bound of 1.
  if (::sched_getaffinity(0, sizeof set, &set) != 0) {
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  }
  return std::max(1, CPU_COUNT(&set));
}

}  // namespace corvid::sys
