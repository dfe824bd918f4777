/*
 * Relays TCP connections with one accepting thread and two pump threads per connection, one for
 * each direction. Start sets up the listener and the stop eventfd before the acceptor runs, and
 * the acceptor hands each connected pair of sockets to its pumps. Pumps share the frozen and
 * stopping flags and the byte counters, and leave their sockets open for the destructor to close
 * once the threads are joined.
 */
#include "testing/throttled_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/format.h"

namespace corvid::testkit {

namespace {

using Clock = std::chrono::steady_clock;

// Waits until fd is readable, the stop descriptor fires or timeout_ms pass;
// true when fd is readable (or closed).
bool waitReadable(int fd, int stop_fd, int timeout_ms) {
  pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  if (::poll(p, 2, timeout_ms) <= 0) return false;
  // A fired stop descriptor wins over pending data. Any event on fd counts, hangups and errors
  // included, so that the following recv reports them.
  return (p[1].revents & POLLIN) == 0 && p[0].revents != 0;
}

// Sleeps for timeout_ms or until the stop descriptor fires.
void pause(int stop_fd, int timeout_ms) {
  pollfd p{stop_fd, POLLIN, 0};
  (void)::poll(&p, 1, timeout_ms);
}

bool sendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    // A send may take only part of the data, hence the loop; MSG_NOSIGNAL turns a vanished peer
    // into an error return instead of a SIGPIPE that would end the test program.
    const ssize_t k = ::send(fd, data, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    data += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

}  // namespace

Result<std::unique_ptr<ThrottledRelay>> ThrottledRelay::Start(ThrottledRelayOptions opts) {
  // An early return below destroys this half-built object, which works because descriptors start
  // at -1 and the destructor checks them and the acceptor first.
  std::unique_ptr<ThrottledRelay> r(new ThrottledRelay());
  r->opts_ = opts;
  r->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (r->listen_fd_ < 0) return Unexpected(SysError("socket", "", errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The zero port in the address lets the kernel pick a free one; getsockname then overwrites the
  // address with the port chosen.
  if (::bind(r->listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(r->listen_fd_, 16) != 0 ||
      ::getsockname(r->listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return Unexpected(SysError("listen", "", errno));
  }
  r->port_ = ntohs(a.sin_port);
  r->stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (r->stop_fd_ < 0) return Unexpected(SysError("eventfd", "", errno));
  ThrottledRelay* raw = r.get();
  r->acceptor_ = std::thread([raw] { raw->acceptLoop(); });
  return r;
}

ThrottledRelay::~ThrottledRelay() {
  stopping_ = true;
  if (stop_fd_ >= 0) {
    // Nothing reads the eventfd back, so this one write keeps it readable and wakes each thread
    // that polls it, now or later.
    const uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
  }
  // With the acceptor gone, fds_ and pumps_ no longer grow, so the loops below may walk them
  // without the lock.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);  // unblocks pumps stuck in send
  }
  for (auto& t : pumps_) t.join();
  // Closing waits until the pumps are joined; otherwise a descriptor number could be reused while
  // a pump still works with it.
  for (int fd : fds_) ::close(fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

void ThrottledRelay::acceptLoop() {
  for (;;) {
    if (!waitReadable(listen_fd_, stop_fd_, -1) || stopping_) return;
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(opts_.target_port));
    if (target < 0 || ::connect(target, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(client);
      if (target >= 0) ::close(target);
      continue;
    }
    std::lock_guard<std::mutex> lock(mu_);
    fds_.push_back(client);
    fds_.push_back(target);
    pumps_.emplace_back([this, client, target] { pump(client, target, opts_.up_rate, &up_bytes_); });
    pumps_.emplace_back([this, client, target] { pump(target, client, opts_.down_rate, &down_bytes_); });
  }
}

void ThrottledRelay::pump(int from, int to, uint64_t rate, std::atomic<uint64_t>* counter) {
  // Small slices keep the pace even: the sender sees its bytes leave in a
  // steady trickle, as on a slow link, not in bursts.
  const size_t slice = rate == 0 ? 64 * 1024 : std::clamp<size_t>(rate / 64, 1024, 16 * 1024);
  // A paced slice is 1/64 second of data within 1 KiB to 16 KiB: at 65536 bytes per second it is
  // 1024 bytes, and from 1 MiB per second up it stays at 16 KiB.
  std::vector<char> buf(slice);
  Clock::time_point next = Clock::now();
  for (;;) {
    if (stopping_) return;
    if (frozen_) {
      pause(stop_fd_, 10);
      continue;
    }
    const auto now = Clock::now();
    if (now < next) {
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
      // The cast cuts off fractions, so 0.4 ms left becomes 0; waiting at least 1 ms avoids
      // spinning.
      pause(stop_fd_, static_cast<int>(std::max<int64_t>(wait, 1)));
      continue;
    }
    // The 20 ms limit brings an idle pump back to the flags above, and frozen_ is tested again
    // because it may have been set during the wait.
    if (!waitReadable(from, stop_fd_, 20) || frozen_) continue;
    const ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    // End of stream or an error ends this direction only: the half-close passes the end on, while
    // the opposite pump can still deliver a reply.
    if (n <= 0 || !sendAll(to, buf.data(), static_cast<size_t>(n))) {
      ::shutdown(to, SHUT_WR);
      return;
    }
    *counter += static_cast<uint64_t>(n);
    // Each slice pushes the next read back by its own length in time: 1024 bytes at 65536 per
    // second add 15.625 ms.
    if (rate > 0) {
      // Time that was spent waiting for data is not saved up for a burst.
      next = std::max(next, now) + std::chrono::nanoseconds(static_cast<int64_t>(n) * 1000000000 /
                                                            static_cast<int64_t>(rate));
    }
  }
}

}  // namespace corvid::testkit
