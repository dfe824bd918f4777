// The tool's signal context: SIGINT, SIGTERM and SIGHUP (the terminal
// closed) cancel it instead of ending the process, for as long as it lives.
// Once one has come, the process is ending by it, and the end is bounded:
// a second SIGINT or SIGTERM ends it at once, and so does an end that
// takes longer than the children's grace (anything the jobs wait on that
// does not answer: a hung mount, a silent server, a pipe a grandchild
// holds, a full standard error).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "base/context.h"
#include "base/error.h"

namespace corvid::cli {

// Once no child of the process runs any more, its own end gets this long
// (rows, logs and the history written); an end that takes longer hangs.
inline constexpr std::chrono::milliseconds kWindDown{250};

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread and so in every
// thread it starts from then on. The watcher of a SignalContext is then
// the only thread they can reach: a signal must never wait on a thread
// that is stuck in the kernel (a call to a hung FUSE or NFS mount). For
// main, before any thread is started. A SignalContext that ends without a
// signal lets them reach the thread that ends it again, with their
// handling from before it: the process's last lines are no longer its.
void HoldEndSignals();

class SignalContext {
 public:
  // Ends the process at once (never returns), on the watcher's thread.
  using EndAtOnce = std::function<void()>;

  // Installs the handlers; the previous ones come back when the object is
  // destroyed, unless a signal came: then the process is ending by it, and
  // a further one in the moments before it exits is taken in silence
  // rather than ending it with another status. A SIGHUP that is ignored
  // (nohup) stays ignored. At most one may live at a time.
  //
  // With end_at_once, the end after the first signal is bounded: it is
  // called on a second SIGINT or SIGTERM (a second SIGHUP is the same
  // hangup told twice, by the kernel and by the shell), and when the
  // object still lives kWindDown after the first signal, or after the
  // last of the process's children has ended or been killed when its
  // grace ran out, whichever is later.
  static Result<std::unique_ptr<SignalContext>> New(EndAtOnce end_at_once = {});
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const Context& ctx() const { return cc_.ctx; }

 private:
  SignalContext(int rd, int wr, EndAtOnce end_at_once);
  void watch();
  // The end of the wait that bounds the process's end after the first
  // signal (at `first`), now that it is `now`.
  Clock::time_point boundAfter(Clock::time_point first, Clock::time_point now);

  CancellableContext cc_;
  std::atomic<bool> signalled_{false};
  int rd_;
  int wr_;
  EndAtOnce end_at_once_;
  Clock::time_point child_seen_{};  // watcher only: when a child last ran
  std::thread watcher_;
};

}  // namespace corvid::cli
