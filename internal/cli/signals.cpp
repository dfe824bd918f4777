#include "cli/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace corvid::cli {

namespace {

// The handler may do nothing but write a byte; the watcher does the rest.
std::atomic<int> g_signal_fd{-1};
struct sigaction g_old_int, g_old_term;

constexpr char kSignalled = 's';
constexpr char kQuit = 'q';

extern "C" void onSignal(int) {
  const int saved = errno;
  const int fd = g_signal_fd.load();
  if (fd >= 0) (void)!::write(fd, &kSignalled, 1);
  errno = saved;
}

}  // namespace

Result<std::unique_ptr<SignalContext>> SignalContext::New() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Unexpected(SysError("pipe", "", errno));
  // A burst of signals must never block the handler.
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  std::unique_ptr<SignalContext> s(new SignalContext(fds[0], fds[1]));
  g_signal_fd.store(fds[1]);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &g_old_int);
  ::sigaction(SIGTERM, &sa, &g_old_term);
  return s;
}

SignalContext::SignalContext(int rd, int wr) : cc_(WithCancel(Context::Background())), rd_(rd), wr_(wr) {
  watcher_ = std::thread([this] { watch(); });
}

void SignalContext::watch() {
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(rd_, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == kQuit) return;
    signalled_.store(true);
    cc_.cancel();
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
    }
    g_signal_fd.store(-1);
  }
  ::close(rd_);
  ::close(wr_);
}

}  // namespace corvid::cli
