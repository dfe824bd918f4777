/*
 * Dials, reads, writes and closes TCP sockets under a deadline and a Context, with all blocking
 * done in poll rather than in the socket calls. Dial resolves the host, then tries the addresses
 * in turn and wraps the first connected descriptor in a TcpConn. Reads and writes register through
 * Enter, test the limits with Check, try the system call and, when it would block, sleep in Wait
 * before trying again. Close and Leave share a mutex and a user count, so a descriptor is closed
 * only once no registered operation still uses it.
 */
#include "net/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>
#include <vector>

#include "base/format.h"
#include "net/net_internal.h"

namespace corvid::net {

namespace netdetail {

// Text that begins with two capitals is left alone, so a leading acronym keeps its case.
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  // Go's errno texts are lower case ("connection refused"), and callers
  // match on them.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

// Gives texts such as "connect: connection refused"; the number itself travels along in the
// ErrnoDetail.
Error SyscallError(std::string_view syscall, int err) {
  return Error(Sprintf("%s: %s", syscall, ErrnoText(err)), std::nullopt, std::make_shared<ErrnoDetail>(err));
}

// Waits until fd is ready, the context ends or the deadline passes. Success does not promise that
// the next call works, since poll also wakes for errors and hang-ups. The context is tested before
// the deadline, so its error wins when both have run out.
Result<void> PollFd(int fd, short events, const Context& ctx, std::optional<Clock::time_point> deadline) {
  const int cfd = ctx.fd();
  for (;;) {
    if (auto e = ctx.Err()) return Unexpected(*e);
    int timeout_ms = -1;
    if (deadline) {
      auto left = *deadline - Clock::now();
      if (left <= Clock::duration::zero()) return Unexpected(ErrTimeout);
      // Rounded up: with 0.4 ms left, rounding down would give a timeout of 0 and the loop would
      // spin until the deadline. The cap at INT_MAX is harmless, as an early wake-up just goes
      // round again.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeout_ms = static_cast<int>(std::min<int64_t>(ms, INT_MAX));
    }
    pollfd p[2] = {{fd, events, 0}, {cfd, POLLIN, 0}};
    // A context without a descriptor (cfd below 0) leaves only the first entry to poll.
    int r = ::poll(p, cfd >= 0 ? 2 : 1, timeout_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Unexpected(SyscallError("poll", errno));
    }
    if (r == 0) continue;  // the loop head reports the deadline
    // Looked at before fd's own result, so cancellation wins even when data is ready at the same
    // moment.
    if (cfd >= 0 && p[1].revents != 0) {
      if (auto e = ctx.Err()) return Unexpected(*e);
      return Unexpected(ErrCancelled);
    }
    return {};  // ready, or an error/hang-up that the next syscall reports
  }
}

}  // namespace netdetail

using netdetail::ErrnoText;
using netdetail::PollFd;
using netdetail::SyscallError;

namespace {

// The result points into the caller's text. A lone "[" is returned unchanged, while "[]" becomes
// empty, which Dial and IsIpLiteral both reject.
std::string_view StripBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

// The numeric flags keep getnameinfo from doing a reverse lookup, which could block outside any
// deadline.
std::string AddrText(const sockaddr* sa, socklen_t len) {
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (::getnameinfo(sa, len, host, sizeof host, serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) != 0) return "";
  return JoinHostPort(host, std::atoi(serv));
}

// An empty result on failure is expected by OpError, which then leaves out the local part.
std::string SockName(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
               : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (r != 0) return "";
  return AddrText(reinterpret_cast<sockaddr*>(&ss), len);
}

// In the stored form 0 stands for "no deadline", so a time point exactly at the clock's epoch is
// moved by one tick to 1.
Clock::rep DeadlineRep(std::optional<Clock::time_point> t) {
  if (!t) return 0;
  auto rep = t->time_since_epoch().count();
  return rep == 0 ? 1 : rep;
}

// getaddrinfo blocks without a time limit, so it runs on a thread of its
// own that the dial can abandon; the state outlives whichever side ends last.
struct LookupState {
  std::mutex mu;
  bool done = false;
  int rc = 0;
  int sys_errno = 0;
  addrinfo* res = nullptr;
  int efd = -1;
  // Runs when the last shared_ptr goes, so an abandoned lookup thread can still write to efd and
  // leave its result here without touching freed memory or a reused descriptor.
  ~LookupState() {
    if (res != nullptr) ::freeaddrinfo(res);
    if (efd >= 0) ::close(efd);
  }
};

Error LookupError(std::string_view host, const Error& cause) {
  return Errorf("dial tcp: lookup %s: %w", host, cause);
}

// Literals are converted on the spot; names go to a detached thread, and this function waits for
// it with PollFd. On a timeout or cancellation it returns at once and the thread finishes alone.
Result<std::vector<SockAddr>> Resolve(const Context& ctx, const std::string& host, int port,
                                      std::optional<Clock::time_point> deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  const std::string service = std::to_string(port);

  auto collect = [](addrinfo* res) {
    std::vector<SockAddr> out;
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      // Besides dropping families the dial cannot use, this keeps the copy below within
      // sockaddr_storage.
      if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
      SockAddr a;
      std::memcpy(&a.ss, ai->ai_addr, ai->ai_addrlen);
      a.len = ai->ai_addrlen;
      out.push_back(a);
    }
    return out;
  };

  if (IsIpLiteral(host)) {
    hints.ai_flags |= AI_NUMERICHOST;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) return Unexpected(LookupError(host, Error(gai_strerror(rc))));
    auto out = collect(res);
    ::freeaddrinfo(res);
    return out;
  }

  auto st = std::make_shared<LookupState>();
  // Created before the thread starts, so the thread always has a descriptor to signal. It is never
  // read, so once written it stays readable and a wake-up cannot be missed.
  st->efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (st->efd < 0) return Unexpected(LookupError(host, SyscallError("eventfd", errno)));
  try {
    std::thread([st, host, service, hints] {
      addrinfo* res = nullptr;
      int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
      // Saved before anything else can change errno; it matters only when rc is EAI_SYSTEM.
      int err = errno;
      std::lock_guard<std::mutex> lock(st->mu);
      st->done = true;
      st->rc = rc;
      st->sys_errno = err;
      st->res = res;
      uint64_t one = 1;
      ssize_t w = ::write(st->efd, &one, sizeof one);
      (void)w;
    }).detach();
  } catch (const std::exception& e) {
    // std::thread throws when the system cannot start another thread; here that becomes an
    // ordinary lookup error.
    return Unexpected(LookupError(host, Error(e.what())));
  }

  for (;;) {
    {
      // The flag, not the descriptor, decides that the result is there. Testing it first also
      // skips the wait if the thread has already finished.
      std::lock_guard<std::mutex> lock(st->mu);
      if (st->done) break;
    }
    auto waited = PollFd(st->efd, POLLIN, ctx, deadline);
    if (!waited) return Unexpected(LookupError(host, waited.error()));
  }

  // Declared after st, so the mutex is released before this function's reference to the state is
  // dropped.
  std::lock_guard<std::mutex> lock(st->mu);
  switch (st->rc) {
    case 0: break;
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
      return Unexpected(LookupError(host, ErrNoSuchHost));
    case EAI_SYSTEM: return Unexpected(LookupError(host, SyscallError("getaddrinfo", st->sys_errno)));
    default: {
      std::string text = gai_strerror(st->rc);
      if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
      return Unexpected(LookupError(host, Error(text)));
    }
  }
  // Copies the addresses out, because the list still belongs to the state and is freed with it.
  auto out = collect(st->res);
  if (out.empty()) return Unexpected(LookupError(host, ErrNoSuchHost));
  return out;
}

// TCP_NODELAY sends small writes without waiting to merge them. Both results are ignored, so a
// refused option does not fail the connection.
void TuneSocket(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
}

// One connection attempt; the error is the part after "dial tcp ADDR: ".
Result<int> ConnectOne(const Context& ctx, const SockAddr& addr, std::optional<Clock::time_point> deadline) {
  int fd = ::socket(addr.ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Unexpected(SyscallError("socket", errno));
  // The error argument is built before the call, so close cannot overwrite the errno it reports.
  auto fail = [fd](Error e) -> Result<int> {
    ::close(fd);
    return Unexpected(std::move(e));
  };
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr.ss), addr.len) != 0) {
    // After EINTR the kernel goes on connecting in the background, so it is awaited just like
    // EINPROGRESS; calling connect again would be wrong.
    if (errno != EINPROGRESS && errno != EINTR) return fail(SyscallError("connect", errno));
    auto waited = PollFd(fd, POLLOUT, ctx, deadline);
    if (!waited) return fail(waited.error());
    // Writable means only that the attempt has ended. SO_ERROR tells how: 0 for connected,
    // otherwise the errno of the failure.
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) return fail(SyscallError("getsockopt", errno));
    if (soerr != 0) return fail(SyscallError("connect", soerr));
  }
  TuneSocket(fd);
  return fd;
}

}  // namespace

std::string JoinHostPort(std::string_view host, int port) {
  // Stripped first so that "::1" and "[::1]" both give "[::1]:25" instead of doubled brackets.
  host = StripBrackets(host);
  if (host.find(':') != std::string_view::npos) return Sprintf("[%s]:%d", host, port);
  return Sprintf("%s:%d", host, port);
}

Result<std::pair<std::string, int>> SplitHostPort(std::string_view addr) {
  std::string host;
  std::string port;
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string::npos) return Unexpected(Errorf("address %s: missing ']' in address", addr));
    // For "[::1]:25" close is 4, so the host is the 3 characters "::1" and the port starts at
    // index 6.
    host = std::string(addr.substr(1, close - 1));
    if (close + 1 >= addr.size() || addr[close + 1] != ':') {
      return Unexpected(Errorf("address %s: missing port in address", addr));
    }
    port = std::string(addr.substr(close + 2));
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string::npos) return Unexpected(Errorf("address %s: missing port in address", addr));
    host = std::string(addr.substr(0, colon));
    // Catches a bare IPv6 address: "::1:25" splits at the last colon and leaves "::1", where host
    // and port cannot be told apart.
    if (host.find(':') != std::string::npos) return Unexpected(Errorf("address %s: too many colons in address", addr));
    port = std::string(addr.substr(colon + 1));
  }
  int p = 0;
  // Five digits at most keep p at or below 99999, so it cannot overflow before the range test.
  // Port 0 and an empty host, as in ":0", are accepted.
  bool ok = !port.empty() && port.size() <= 5;
  for (char c : port) {
    ok = ok && c >= '0' && c <= '9';
    if (ok) p = p * 10 + (c - '0');
  }
  if (!ok || p > 65535) return Unexpected(Errorf("address %s: invalid port", addr));
  return std::make_pair(host, p);
}

bool IsIpLiteral(std::string_view host) {
  host = StripBrackets(host);
  if (host.empty()) return false;
  std::string h(host);
  in_addr a4{};
  if (::inet_pton(AF_INET, h.c_str(), &a4) == 1) return true;
  // inet_pton does not take a zone, so "fe80::1%eth0" is tested as "fe80::1". The IPv4 test came
  // earlier, so an IPv4 address with a zone is not a literal.
  auto pct = h.find('%');  // zone of a link-local address
  std::string bare = h.substr(0, pct);
  in6_addr a6{};
  return ::inet_pton(AF_INET6, bare.c_str(), &a6) == 1;
}

// ---- TcpConn::Impl ----

TcpConn::Impl::~Impl() {
  // Covers a connection dropped without Close; fd is -1 once Close or Leave has closed it, so it
  // is not closed twice.
  if (fd >= 0) ::close(fd);
}

// Tests closed and counts the user under the same lock that Close takes. An operation is therefore
// either refused or seen by Close, and the returned descriptor stays valid until the matching
// Leave.
Result<int> TcpConn::Impl::Enter(std::string_view op) {
  std::lock_guard<std::mutex> lock(mu);
  if (closed.load() || fd < 0) return Unexpected(ClosedError(op));
  ++users;
  return fd;
}

// With a reader and a writer inside, Close leaves the descriptor open; the first Leave lowers
// users to 1 and the second, reaching 0, closes it.
void TcpConn::Impl::Leave() {
  std::lock_guard<std::mutex> lock(mu);
  --users;
  if (users == 0 && closed.load() && fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Returns a copy made under the lock, since SetContext may replace ctx at any time. Must not be
// called with mu held.
Context TcpConn::Impl::context() const {
  std::lock_guard<std::mutex> lock(mu);
  return ctx;
}

std::optional<Clock::time_point> TcpConn::Impl::deadline(bool write) const {
  Clock::rep rep = (write ? write_deadline : read_deadline).load();
  if (rep == 0) return std::nullopt;
  return Clock::time_point(Clock::duration(rep));
}

// Runs before each receive or send, so a passed deadline fails the call even when data is waiting.
// Context errors go back bare, without the address prefix.
Result<void> TcpConn::Impl::Check(bool write, std::string_view op) const {
  if (closed.load()) return Unexpected(ClosedError(op));
  if (auto e = context().Err()) return Unexpected(*e);
  if (auto dl = deadline(write); dl && Clock::now() >= *dl) return Unexpected(OpError(op, ErrTimeout));
  return {};
}

// Context and deadline are taken once, at the start, so a change made during the wait counts only
// from the next one.
Result<void> TcpConn::Impl::Wait(int wfd, short events, bool write, std::string_view op) const {
  auto r = PollFd(wfd, events, context(), deadline(write));
  // Tested before the poll result, because the shutdown in Close looks like plain readiness.
  if (closed.load()) return Unexpected(ClosedError(op));
  if (!r) {
    if (r.error().Is(ErrTimeout)) return Unexpected(OpError(op, ErrTimeout));
    if (r.error().Is(ErrCancelled) || r.error().Is(ErrDeadlineExceeded)) return Unexpected(r.error());
    return Unexpected(OpError(op, r.error()));
  }
  return {};
}

Error TcpConn::Impl::OpError(std::string_view op, const Error& cause) const {
  if (local.empty()) return Errorf("%s tcp %s: %w", op, remote, cause);
  return Errorf("%s tcp %s->%s: %w", op, local, remote, cause);
}

// Unlike SyscallError it adds no call name, as op already says what failed.
Error TcpConn::Impl::OpErrno(std::string_view op, int err) const {
  Error inner(ErrnoText(err), std::nullopt, std::make_shared<ErrnoDetail>(err));
  return OpError(op, inner);
}

// ---- TcpConn ----

TcpConn::TcpConn() = default;
TcpConn::TcpConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpConn::~TcpConn() = default;
TcpConn::TcpConn(TcpConn&& other) noexcept = default;
TcpConn& TcpConn::operator=(TcpConn&& other) noexcept = default;

TcpConn TcpConn::FromFd(int fd, const Context& ctx) {
  int fl = ::fcntl(fd, F_GETFL);
  // Adds to the existing flags rather than replacing them.
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  auto impl = std::make_unique<Impl>();
  impl->fd = fd;
  impl->ctx = ctx;
  // Both addresses are kept as text, so they remain available for errors after the descriptor is
  // closed.
  impl->local = SockName(fd, false);
  impl->remote = SockName(fd, true);
  return TcpConn(std::move(impl));
}

// Knows only of a local close; a peer that has hung up still counts as connected.
bool TcpConn::connected() const { return impl_ && !impl_->closed.load() && impl_->fd >= 0; }

Result<size_t> TcpConn::Read(char* buf, size_t n) {
  if (!impl_) return Unexpected(Errorf("read tcp: %w", ErrNetClosed));
  CORVID_ASSIGN_OR_RETURN(int fd, impl_->Enter("read"));
  ConnOp op(impl_.get());
  for (;;) {
    CORVID_TRY(impl_->Check(false, "read"));
    if (n == 0) return size_t{0};
    ssize_t r = ::recv(fd, buf, n, 0);
    // A shutdown by Close makes recv return 0, which the caller would otherwise take for the
    // peer's end of data.
    if (impl_->closed.load()) return Unexpected(impl_->ClosedError("read"));
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      CORVID_TRY(impl_->Wait(fd, POLLIN, false, "read"));
      continue;
    }
    return Unexpected(impl_->OpErrno("read", errno));
  }
}

// Sends everything or fails. After an error part of the data may already be sent, and the amount
// is not reported.
Result<void> TcpConn::Write(std::string_view data) {
  if (!impl_) return Unexpected(Errorf("write tcp: %w", ErrNetClosed));
  CORVID_ASSIGN_OR_RETURN(int fd, impl_->Enter("write"));
  ConnOp op(impl_.get());
  size_t off = 0;
  do {
    CORVID_TRY(impl_->Check(true, "write"));
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and by
    // default end the process.
    ssize_t r = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (impl_->closed.load()) return Unexpected(impl_->ClosedError("write"));
    if (r >= 0) {
      // send may take only part: of 10 bytes it might accept 6, and the next round offers the
      // remaining 4.
      off += static_cast<size_t>(r);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      CORVID_TRY(impl_->Wait(fd, POLLOUT, true, "write"));
      continue;
    }
    return Unexpected(impl_->OpErrno("write", errno));
  } while (off < data.size());
  return {};
}

void TcpConn::SetDeadline(std::optional<Clock::time_point> t) {
  SetReadDeadline(t);
  SetWriteDeadline(t);
}

void TcpConn::SetReadDeadline(std::optional<Clock::time_point> t) {
  if (impl_) impl_->read_deadline.store(DeadlineRep(t));
}

void TcpConn::SetWriteDeadline(std::optional<Clock::time_point> t) {
  if (impl_) impl_->write_deadline.store(DeadlineRep(t));
}

void TcpConn::SetContext(const Context& ctx) {
  if (!impl_) return;
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->ctx = ctx;
}

Result<void> TcpConn::Close() {
  if (!impl_) return {};
  std::lock_guard<std::mutex> lock(impl_->mu);
  // The exchange lets one caller do the closing; repeated calls return success.
  if (impl_->closed.exchange(true) || impl_->fd < 0) return {};
  // Closing now would free the number for reuse while another thread still passes it to recv or
  // send.
  if (impl_->users > 0) {
    // Wakes the operations in progress; the last of them closes the descriptor.
    ::shutdown(impl_->fd, SHUT_RDWR);
    return {};
  }
  int fd = impl_->fd;
  impl_->fd = -1;
  // On Linux the descriptor is gone even after EINTR, so close is not repeated; a second call
  // could hit a descriptor opened meanwhile.
  if (::close(fd) != 0 && errno != EINTR) return Unexpected(impl_->OpErrno("close", errno));
  return {};
}

Result<void> TcpConn::CloseWrite() {
  if (!impl_) return Unexpected(Errorf("shutdown tcp: %w", ErrNetClosed));
  // Registers as a user so a concurrent Close cannot free the descriptor midway. Check is not
  // called, so a passed deadline does not prevent the shutdown.
  CORVID_ASSIGN_OR_RETURN(int fd, impl_->Enter("shutdown"));
  ConnOp op(impl_.get());
  if (::shutdown(fd, SHUT_WR) != 0) return Unexpected(impl_->OpErrno("shutdown", errno));
  return {};
}

std::string TcpConn::LocalAddr() const { return impl_ ? impl_->local : ""; }
std::string TcpConn::RemoteAddr() const { return impl_ ? impl_->remote : ""; }

// ---- Dial ----

Result<TcpConn> Dial(const Context& ctx, std::string_view host_in, int port, Clock::duration timeout) {
  const std::string host(StripBrackets(host_in));
  if (host.empty()) return Unexpected(Error("dial tcp: missing address"));
  if (port < 1 || port > 65535) return Unexpected(Errorf("dial tcp: address %d: invalid port", port));

  std::optional<Clock::time_point> deadline;
  if (timeout > Clock::duration::zero()) deadline = Clock::now() + timeout;
  // The earlier limit wins: a 10 s timeout with a context ending in 3 s gives 3 s.
  if (auto cd = ctx.Deadline(); cd && (!deadline || *cd < *deadline)) deadline = cd;

  if (auto e = ctx.Err()) return Unexpected(Errorf("dial tcp %s: %w", JoinHostPort(host, port), *e));
  CORVID_ASSIGN_OR_RETURN(auto addrs, Resolve(ctx, host, port, deadline));

  std::optional<Error> first;
  for (size_t i = 0; i < addrs.size(); ++i) {
    const std::string text = AddrText(reinterpret_cast<const sockaddr*>(&addrs[i].ss), addrs[i].len);
    // Like Go, each remaining address gets an equal share of the time left,
    // but at least two seconds, so one dead address cannot eat it all.
    std::optional<Clock::time_point> attempt_deadline = deadline;
    if (deadline) {
      auto left = *deadline - Clock::now();
      if (left <= Clock::duration::zero()) {
        if (!first) first = Errorf("dial tcp %s: %w", text, ErrTimeout);
        break;
      }
      // With 30 s left and 3 addresses the first gets 10 s. With 3 s left the share of 1 s is
      // raised to 2 s, and with 1.5 s left it is cut to that 1.5 s.
      auto share = left / static_cast<int64_t>(addrs.size() - i);
      auto floor = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(2));
      if (share < floor) share = std::min(floor, left);
      attempt_deadline = Clock::now() + share;
    }
    auto fd = ConnectOne(ctx, addrs[i], attempt_deadline);
    if (fd) {
      auto impl = std::make_unique<TcpConn::Impl>();
      impl->fd = *fd;
      // Only the context is handed on; the dial's deadline is not stored in the connection.
      impl->ctx = ctx;
      impl->local = SockName(*fd, false);
      impl->remote = text;
      return TcpConn(std::move(impl));
    }
    Error err = Errorf("dial tcp %s: %w", text, fd.error());
    // A finished context would fail the other addresses too, so it ends the dial and is reported
    // even if an earlier address failed differently.
    if (fd.error().Is(ErrCancelled) || fd.error().Is(ErrDeadlineExceeded)) return Unexpected(err);
    if (!first) first = err;
  }
  // Reached without an error only when the address list was empty.
  if (!first) first = Errorf("dial tcp %s: %w", JoinHostPort(host, port), ErrNoSuchHost);
  return Unexpected(*first);
}

}  // namespace corvid::net
