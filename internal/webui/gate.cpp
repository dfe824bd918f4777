#include "webui/gate.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace corvid::webui {

namespace {

using namespace std::chrono_literals;

// The kernel caps this at net.core.somaxconn (4096 on current kernels):
// a burst of connections waits there instead of being turned away.
constexpr int kBacklog = 4096;
// A refused connection's reply gets this long to reach the client while
// what it still sends is read and dropped (closing on unread data would
// reset the connection, and the reply with it).
constexpr Clock::duration kDrainTime = 1s;
constexpr size_t kDrainMax = 256 << 10;
// After running out of descriptors with no connection to push out,
// accepting is tried again this soon.
constexpr Clock::duration kAcceptRetry = 100ms;
// A connection is taken only once its first bytes have arrived, or after
// this long without any (the kernel keeps it until then, with no
// descriptor). So a client that opens its connection a moment before it
// sends, as in a burst, is never taken silent and pushed out for the next
// one; what still comes silent has been so for a second.
constexpr int kDeferSeconds = 1;

// The epoll key of a socket: its descriptor and, for a watched
// connection, its serial (0 for the listener and the wake-up).
uint64_t keyOf(int fd, uint32_t serial) { return (uint64_t{serial} << 32) | static_cast<uint32_t>(fd); }
int fdOf(uint64_t key) { return static_cast<int>(static_cast<uint32_t>(key)); }
uint32_t serialOf(uint64_t key) { return static_cast<uint32_t>(key >> 32); }

int bindOne(const addrinfo& ai, int receive_buffer) {
  const int fd = ::socket(ai.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (ai.ai_family == AF_INET6) {
    // "::" takes IPv4 too, as mapped addresses.
    int no = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  }
  // Set on the listener, so every accepted socket starts with it (and the
  // window it announces fits it).
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  // Without it (refused by the system) silent connections come at once.
  ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &kDeferSeconds, sizeof kDeferSeconds);
  if (::bind(fd, ai.ai_addr, ai.ai_addrlen) != 0 || ::listen(fd, kBacklog) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// No SO_REUSEPORT: a second agent on the same port must fail to start,
// not share it.
Result<int> bindListener(const std::string& host, int port, int receive_buffer) {
  // Every interface: IPv6 with IPv4 mapped in where the machine has IPv6,
  // else IPv4 alone.
  const std::vector<std::string> hosts =
      host.empty() ? std::vector<std::string>{"::", "0.0.0.0"} : std::vector<std::string>{host};
  int err = 0;
  std::string lookup_error;
  for (const std::string& h : hosts) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = ::getaddrinfo(h.c_str(), service.c_str(), &hints, &list); rc != 0) {
      lookup_error = ::gai_strerror(rc);
      continue;
    }
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
      const int fd = bindOne(*ai, receive_buffer);
      if (fd >= 0) {
        ::freeaddrinfo(list);
        return fd;
      }
      err = errno;
    }
    ::freeaddrinfo(list);
  }
  return Unexpected(Error(err != 0 ? std::strerror(err) : lookup_error.empty() ? "bind failed" : lookup_error));
}

}  // namespace

Result<std::unique_ptr<Gate>> Gate::Listen(const std::string& host, int port, GateOptions opts) {
  CORVID_ASSIGN_OR_RETURN(int listen_fd, bindListener(host, port, opts.receive_buffer));
  const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  const int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event lev{};
  lev.events = EPOLLIN;
  lev.data.u64 = keyOf(listen_fd, 0);
  epoll_event wev{};
  wev.events = EPOLLIN;
  wev.data.u64 = keyOf(wake_fd, 0);
  if (epoll_fd < 0 || wake_fd < 0 || ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listen_fd, &lev) != 0 ||
      ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &wev) != 0) {
    const int e = errno;
    for (int fd : {listen_fd, epoll_fd, wake_fd}) {
      if (fd >= 0) ::close(fd);
    }
    return Unexpected(Error(std::strerror(e)));
  }
  return std::unique_ptr<Gate>(new Gate(listen_fd, epoll_fd, wake_fd, std::move(opts)));
}

Gate::Gate(int listen_fd, int epoll_fd, int wake_fd, GateOptions opts)
    : listen_fd_(listen_fd), epoll_fd_(epoll_fd), wake_fd_(wake_fd), opts_(std::move(opts)) {
  // Enough to see a whole head and whether it is too long.
  scratch_.resize(std::max(opts_.limits.max_bytes + 1, size_t{64} << 10));
}

Gate::~Gate() {
  Stop();
  ::close(listen_fd_);
  ::close(epoll_fd_);
  ::close(wake_fd_);
}

std::pair<std::string, int> Gate::Bound() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  char host[NI_MAXHOST] = {};
  char port[NI_MAXSERV] = {};
  if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0 ||
      ::getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return {"", 0};
  }
  return {host, std::atoi(port)};
}

void Gate::Start() {
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
}

void Gate::Released() {
  active_.fetch_sub(1);
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

void Gate::Stop() {
  stopping_ = true;
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

void Gate::run() {
  std::optional<Error> failure;
  epoll_event events[64];
  while (!stopping_ && !failure) {
    const int n = ::epoll_wait(epoll_fd_, events, 64, nextTimeoutMs());
    if (n < 0) {
      if (errno != EINTR) failure = Errorf("epoll_wait: %s", std::strerror(errno));
      continue;
    }
    for (int i = 0; i < n; ++i) onEvent(events[i].data.u64, events[i].events);
    // Connections past their limit: one that sent part of a request is told
    // why; one that sent nothing (a browser's spare connection) just closed.
    const auto now = Clock::now();
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
      const int fd = deadlines_.begin()->second;
      const Conn& c = waiting_.at(fd);
      if (c.sent_any && !c.draining && opts_.refusal) {
        const std::string reply =
            opts_.refusal(408, Sprintf("Anfrage nicht innerhalb von %d Sekunden vollständig",
                                       std::chrono::duration_cast<std::chrono::seconds>(opts_.request_limit).count()));
        (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      close(fd);
    }
    handOn();
    // Listening again at the retry time (taking a connection then decides
    // anew whether to wait longer), or without one once there is room.
    if (paused_ && (resume_at_ ? now >= *resume_at_ : held() < opts_.max_waiting)) resumeListening();
  }
  for (const auto& entry : waiting_) ::close(entry.first);
  waiting_.clear();
  deadlines_.clear();
  for (const Conn& c : ready_) ::close(c.fd);
  ready_.clear();
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (failure && !stopping_ && opts_.on_failure) opts_.on_failure(*failure);
}

void Gate::onEvent(uint64_t key, uint32_t events) {
  const int fd = fdOf(key);
  if (serialOf(key) == 0) {
    if (fd == wake_fd_) {
      uint64_t v = 0;
      (void)!::read(wake_fd_, &v, sizeof v);
    } else if (fd == listen_fd_) {
      acceptWaiting();
    }
    return;
  }
  // An event of a connection already closed whose number a newer one took
  // (within one batch of events) is not that one's.
  auto it = waiting_.find(fd);
  if (it == waiting_.end() || it->second.serial != serialOf(key)) return;
  if (it->second.draining) {
    drain(it->second);
  } else {
    examine(it->second, events);
  }
}

int Gate::nextTimeoutMs() const {
  std::optional<Clock::time_point> next;
  if (!deadlines_.empty()) next = deadlines_.begin()->first;
  if (paused_ && resume_at_ && (!next || *resume_at_ < *next)) next = resume_at_;
  if (!next) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
}

void Gate::acceptWaiting() {
  // A bounded batch per wake-up; the listener reports again while more wait.
  for (int i = 0; i < 64; ++i) {
    // Full: the connection silent for longest makes room. When every one
    // held is a whole request waiting for its turn, the queue keeps the
    // rest until one is handed on.
    if (held() >= opts_.max_waiting && !evictNearest()) {
      pauseListening(std::nullopt);
      return;
    }
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      watch(fd, peer, len);
      continue;
    }
    switch (errno) {
      case EAGAIN:
        return;
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
        // Out of descriptors: the connection nearest its limit makes room,
        // or accepting waits a moment (the queue keeps the rest).
        if (evictNearest()) continue;
        pauseListening(Clock::now() + kAcceptRetry);
        return;
      default:
        // The connection went away before it was taken (ECONNABORTED and
        // the like): the next one.
        continue;
    }
  }
}

void Gate::watch(int fd, const sockaddr_storage& peer, socklen_t len) {
  const uint32_t serial = ++next_serial_ == 0 ? ++next_serial_ : next_serial_;
  epoll_event ev{};
  // Edge-triggered: each arrival of bytes reports once, though nothing is
  // read (bytes are only looked at until the request is complete).
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = keyOf(fd, serial);
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    ::close(fd);
    return;
  }
  Conn& c = waiting_[fd];
  c.fd = fd;
  c.serial = serial;
  c.peer = peer;
  c.peer_len = len;
  setDeadline(c, Clock::now() + opts_.request_limit);
  // A request that arrived with its connection is looked at now, before
  // more connections are taken that could push it out.
  examine(c, 0);
}

void Gate::setDeadline(Conn& c, Clock::time_point t) {
  deadlines_.erase({c.deadline, c.fd});
  c.deadline = t;
  deadlines_.insert({t, c.fd});
}

void Gate::examine(Conn& c, uint32_t events) {
  const bool hung_up = (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
  int avail = 0;
  if ((events & EPOLLERR) != 0 || ::ioctl(c.fd, FIONREAD, &avail) != 0) return close(c.fd);
  if (avail > 0 && !c.sent_any) {
    c.sent_any = true;
    setDeadline(c, Clock::now() + opts_.request_limit);
  }
  if (c.need == 0 && avail > 0) {
    const size_t want = std::min(static_cast<size_t>(avail), opts_.limits.max_bytes + 1);
    const ssize_t n = ::recv(c.fd, scratch_.data(), want, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN || errno == EINTR ? void() : close(c.fd);
    const HeadCheck h = CheckHead(std::string_view(scratch_.data(), static_cast<size_t>(n)), opts_.limits);
    if (h.state == HeadCheck::State::kRefused) return refuse(c, h.status, h.reason);
    if (h.state == HeadCheck::State::kComplete) c.need = h.head_size + h.body_size;
  }
  if (c.need > 0 && static_cast<size_t>(avail) >= c.need) return ready(c);
  // A client that stopped sending before its request was whole.
  if (hung_up) close(c.fd);
}

void Gate::refuse(Conn& c, int status, const std::string& reason) {
  if (opts_.refusal) {
    const std::string reply = opts_.refusal(status, reason);
    (void)::send(c.fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  ::shutdown(c.fd, SHUT_WR);
  c.draining = true;
  setDeadline(c, Clock::now() + kDrainTime);
  drain(c);
}

void Gate::drain(Conn& c) {
  for (;;) {
    const ssize_t n = ::recv(c.fd, scratch_.data(), scratch_.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) return close(c.fd);
    c.drained += static_cast<size_t>(n);
    if (c.drained > kDrainMax) return close(c.fd);
  }
}

void Gate::ready(Conn& c) {
  const int fd = c.fd;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  deadlines_.erase({c.deadline, fd});
  ready_.push_back(c);
  waiting_.erase(fd);  // c is gone from here on
  handOn();
}

void Gate::handOn() {
  while (!ready_.empty() && active_.load() < opts_.max_active) {
    const Conn c = ready_.front();
    ready_.pop_front();
    active_.fetch_add(1);
    if (!opts_.hand_off || !opts_.hand_off(c.fd, reinterpret_cast<const sockaddr*>(&c.peer), c.peer_len)) {
      active_.fetch_sub(1);
    }
  }
}

void Gate::close(int fd) {
  auto it = waiting_.find(fd);
  if (it == waiting_.end()) return;
  deadlines_.erase({it->second.deadline, fd});
  waiting_.erase(it);
  ::close(fd);  // leaves the epoll set with it
}

bool Gate::evictNearest() {
  while (!deadlines_.empty()) {
    const int fd = deadlines_.begin()->second;
    Conn& c = waiting_.at(fd);
    if (!c.draining) {
      // Its request may have come whole since its bytes were last looked
      // at (its event not taken yet): then it waits for its turn instead.
      const size_t before = held();
      const uint32_t serial = c.serial;
      examine(c, 0);
      if (held() < before) return true;  // handed on at once, or gone
      const auto it = waiting_.find(fd);
      if (it == waiting_.end() || it->second.serial != serial) continue;
    }
    close(fd);
    return true;
  }
  return false;
}

void Gate::pauseListening(std::optional<Clock::time_point> retry) {
  epoll_event ev{};
  ev.data.u64 = keyOf(listen_fd_, 0);
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, listen_fd_, &ev);
  paused_ = true;
  resume_at_ = retry;
}

void Gate::resumeListening() {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = keyOf(listen_fd_, 0);
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, listen_fd_, &ev);
  paused_ = false;
  resume_at_.reset();
}

}  // namespace corvid::webui
