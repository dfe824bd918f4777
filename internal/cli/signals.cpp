#include "cli/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>

#include "sys/process.h"

namespace corvid::cli {

namespace {

// The handler may do nothing but write a byte; the watcher does the rest.
std::atomic<int> g_signal_fd{-1};
struct sigaction g_old_int, g_old_term, g_old_hup;
bool g_hup_taken = false;
// Those of them HoldEndSignals blocked (none was blocked before).
sigset_t g_held;
bool g_holding = false;

constexpr char kInterrupt = 'i';
constexpr char kTerminate = 't';
constexpr char kHangup = 'h';
constexpr char kQuit = 'q';

// How often the watcher looks at the children while the process ends.
constexpr std::chrono::milliseconds kLookEvery{50};

extern "C" void onSignal(int sig) {
  const int saved = errno;
  const char c = sig == SIGINT ? kInterrupt : sig == SIGTERM ? kTerminate : kHangup;
  const int fd = g_signal_fd.load();
  if (fd >= 0) (void)!::write(fd, &c, 1);
  errno = saved;
}

sigset_t endSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void HoldEndSignals() {
  const sigset_t set = endSignals();
  sigset_t was;
  if (::pthread_sigmask(SIG_BLOCK, &set, &was) != 0) return;
  sigemptyset(&g_held);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    if (sigismember(&was, sig) == 0) sigaddset(&g_held, sig);
  }
  g_holding = true;
}

Result<std::unique_ptr<SignalContext>> SignalContext::New(EndAtOnce end_at_once) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Unexpected(SysError("pipe", "", errno));
  // A burst of signals must never block the handler.
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  g_signal_fd.store(fds[1]);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &g_old_int);
  ::sigaction(SIGTERM, &sa, &g_old_term);
  // Started under nohup, the tool outlives its terminal as asked.
  ::sigaction(SIGHUP, nullptr, &g_old_hup);
  g_hup_taken = g_old_hup.sa_handler != SIG_IGN;
  if (g_hup_taken) ::sigaction(SIGHUP, &sa, nullptr);
  // The handlers are in place before the watcher takes the signals held
  // since the start.
  return std::unique_ptr<SignalContext>(new SignalContext(fds[0], fds[1], std::move(end_at_once)));
}

SignalContext::SignalContext(int rd, int wr, EndAtOnce end_at_once)
    : cc_(WithCancel(Context::Background())), rd_(rd), wr_(wr), end_at_once_(std::move(end_at_once)) {
  watcher_ = std::thread([this] {
    const sigset_t set = endSignals();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    watch();
  });
}

Clock::time_point SignalContext::boundAfter(Clock::time_point first, Clock::time_point now) {
  if (const std::optional<Clock::time_point> grace_end = sys::ChildrenGraceEnd(first)) {
    child_seen_ = now;
    return *grace_end + kWindDown;
  }
  return std::max(first, child_seen_) + kWindDown;
}

void SignalContext::watch() {
  std::optional<Clock::time_point> first;
  for (;;) {
    int timeout = -1;
    if (first && end_at_once_) {
      const Clock::time_point now = Clock::now();
      const Clock::time_point bound = boundAfter(*first, now);
      if (now >= bound) {
        end_at_once_();
        return;
      }
      timeout = static_cast<int>(
          std::min(std::chrono::duration_cast<std::chrono::milliseconds>(bound - now) + std::chrono::milliseconds(1),
                   kLookEvery)
              .count());
    }
    pollfd p{rd_, POLLIN, 0};
    const int n = ::poll(&p, 1, timeout);
    if (n < 0 && errno != EINTR) return;
    if (n <= 0) continue;  // a look at the children, or EINTR
    char c = 0;
    const ssize_t got = ::read(rd_, &c, 1);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0 || c == kQuit) return;
    if (!first) {
      first = Clock::now();
      child_seen_ = *first;
      signalled_.store(true);
      cc_.cancel();
      continue;
    }
    if ((c == kInterrupt || c == kTerminate) && end_at_once_) {
      end_at_once_();
      return;
    }
  }
}

SignalContext::~SignalContext() {
  // The quit byte may wait behind signal bytes; the watcher reads them all.
  for (;;) {
    const ssize_t n = ::write(wr_, &kQuit, 1);
    if (n == 1) break;
    if (n < 0 && errno != EINTR && errno != EAGAIN) break;
  }
  watcher_.join();
  if (g_signal_fd.load() == wr_) {
    // After a signal the handler stays, writing nowhere: the status is the
    // first signal's end.
    if (!signalled_.load()) {
      ::sigaction(SIGINT, &g_old_int, nullptr);
      ::sigaction(SIGTERM, &g_old_term, nullptr);
      if (g_hup_taken) ::sigaction(SIGHUP, &g_old_hup, nullptr);
      // With the watcher gone, a signal held since the start would reach no
      // thread: a Ctrl-C while the last line waits for a standard error
      // nobody reads must end the process as it did before the context.
      if (g_holding) {
        g_holding = false;
        ::pthread_sigmask(SIG_UNBLOCK, &g_held, nullptr);
      }
    }
    g_signal_fd.store(-1);
  }
  ::close(rd_);
  ::close(wr_);
}

}  // namespace corvid::cli
