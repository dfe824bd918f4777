/*
 * Runs small TCP servers that let tests put a client in front of a chosen behaviour: a scripted
 * dialogue, a TLS peer that never answers, a connect that hangs, a connection without a word, a
 * refused port. ScriptedServer accepts on one thread and gives each connection a worker thread,
 * where the handler talks through a ServerConn. Reads there share one buffer, so lines, exact
 * counts and chunks can be mixed. The listeners have no threads and rely on the kernel's accept
 * queue. Ports are picked by the kernel and read back before a Start function returns.
 */
#include "testing/scripted_server.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "base/format.h"
#include "testing/loopback_dial.h"

namespace corvid::testkit {

namespace {

// Reads errno, so it must come directly after the failed call, before anything that could
// overwrite it.
Error Sys(std::string_view op) { return SysError(op, "", errno); }

// Returns the oldest queued error and drops the rest, so that leftovers do not show up in a later
// call on this thread. An empty queue is taken as a closed connection.
std::string SslErrorText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "connection closed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace

// ---- ServerConn ----

ServerConn::ServerConn(int fd, ssl_ctx_st* tls_ctx) : fd_(fd), tls_ctx_(tls_ctx) {}

// SSL_set_fd does not hand over the descriptor, so SSL_free leaves fd_ open for the worker to
// close.
ServerConn::~ServerConn() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

// Returns 0 at the end of the stream. A reset counts as an end too, so handlers see a client that
// vanished the same way as one that closed. A receive timeout is an error.
Result<size_t> ServerConn::RawRead(char* buf, size_t n) {
  if (ssl_ != nullptr) {
    size_t got = 0;
    if (SSL_read_ex(ssl_, buf, n, &got) == 1) return got;
    int e = SSL_get_error(ssl_, 0);
    if (e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_SYSCALL) return size_t{0};
    return Unexpected(Errorf("tls read: %s", SslErrorText()));
  }
  for (;;) {
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    if (errno == ECONNRESET) return size_t{0};
    return Unexpected(Sys("recv"));
  }
}

// Bytes after the newline stay in buf_ for the next read: from "a\r\nb" it returns "a" and keeps
// "b". If the stream ends before a newline, the result is an error and the partial line stays
// buffered.
Result<std::string> ServerConn::ReadLine() {
  for (;;) {
    auto nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    char tmp[4096];
    CORVID_ASSIGN_OR_RETURN(size_t n, RawRead(tmp, sizeof tmp));
    if (n == 0) return Unexpected(ErrUnexpectedEof);
    buf_.append(tmp, n);
  }
}

// With 3 bytes buffered and n = 5 it reads until at least 5 are there, returns 5 and keeps the
// surplus. n = 0 returns at once without touching the socket.
Result<std::string> ServerConn::ReadExactly(size_t n) {
  while (buf_.size() < n) {
    char tmp[4096];
    CORVID_ASSIGN_OR_RETURN(size_t got, RawRead(tmp, sizeof tmp));
    if (got == 0) return Unexpected(ErrUnexpectedEof);
    buf_.append(tmp, got);
  }
  std::string out = buf_.substr(0, n);
  buf_.erase(0, n);
  return out;
}

// Hands out buffered bytes first, without blocking. An empty string therefore means the end of the
// stream, which loops over ReadSome test for.
Result<std::string> ServerConn::ReadSome() {
  if (!buf_.empty()) return std::exchange(buf_, std::string());
  char tmp[16384];
  CORVID_ASSIGN_OR_RETURN(size_t n, RawRead(tmp, sizeof tmp));
  return std::string(tmp, n);
}

Result<void> ServerConn::Write(std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    if (ssl_ != nullptr) {
      size_t wrote = 0;
      if (SSL_write_ex(ssl_, data.data() + off, data.size() - off, &wrote) != 1) {
        return Unexpected(Errorf("tls write: %s", SslErrorText()));
      }
      off += wrote;
      continue;
    }
    // send may take only part of the data, so off moves on by what was accepted and the loop sends
    // the rest.
    ssize_t r = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Unexpected(Sys("send"));
    }
    off += static_cast<size_t>(r);
  }
  return {};
}

// Blocks until the handshake is over. ssl_ stays set after a failed handshake, so a second attempt
// on the same connection is refused.
Result<void> ServerConn::StartTls() {
  if (tls_ctx_ == nullptr) return Unexpected(Error("scripted server: no certificate configured"));
  if (ssl_ != nullptr) return Unexpected(Error("scripted server: TLS already on"));
  // OpenSSL reads from the descriptor and would never see bytes already moved into buf_, such as
  // the start of the client's hello.
  if (!buf_.empty()) return Unexpected(Error("scripted server: plain bytes buffered before the TLS handshake"));
  ssl_ = SSL_new(tls_ctx_);
  SSL_set_fd(ssl_, fd_);
  ERR_clear_error();
  if (SSL_accept(ssl_) != 1) return Unexpected(Errorf("tls accept: %s", SslErrorText()));
  return {};
}

// Empty before StartTls and when the client named no host.
std::string ServerConn::sni() const {
  if (ssl_ == nullptr) return "";
  const char* name = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
  return name != nullptr ? name : "";
}

// Sends the TLS close_notify without waiting for the peer's, then ends both directions, which also
// lets a blocked client read return.
void ServerConn::Close() {
  if (ssl_ != nullptr) (void)SSL_shutdown(ssl_);
  // The owner closes the descriptor once the handler has returned.
  ::shutdown(fd_, SHUT_RDWR);
}

// ---- ScriptedServer ----

Result<std::unique_ptr<ScriptedServer>> ScriptedServer::Start(Handler handler, ScriptedServerOptions opts) {
  // Writes to a peer that has gone must give EPIPE, not end the test program.
  std::signal(SIGPIPE, SIG_IGN);
  // Every early return below destroys s, whose destructor tests each descriptor, the thread and
  // the TLS context before releasing them.
  std::unique_ptr<ScriptedServer> s(new ScriptedServer());
  s->handler_ = std::move(handler);
  s->opts_ = std::move(opts);

  // A certificate without implicit_tls is a valid setup: connections start in plain text and the
  // handler calls StartTls when its script gets there.
  if (!s->opts_.cert_file.empty()) {
    s->tls_ctx_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(s->tls_ctx_, s->opts_.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(s->tls_ctx_, s->opts_.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      return Unexpected(Errorf("scripted server: loading certificate: %s", SslErrorText()));
    }
  } else if (s->opts_.implicit_tls) {
    return Unexpected(Error("scripted server: implicit TLS needs a certificate"));
  }

  const bool v6 = s->opts_.host.find(':') != std::string::npos;
  s->listen_fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->listen_fd_ < 0) return Unexpected(Sys("socket"));
  int one = 1;
  ::setsockopt(s->listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Zeroed, so the port stays 0 and bind lets the kernel choose a free one.
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, s->opts_.host.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    ::inet_pton(AF_INET, s->opts_.host.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  if (::bind(s->listen_fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) return Unexpected(Sys("bind"));
  if (::listen(s->listen_fd_, 64) != 0) return Unexpected(Sys("listen"));
  // getsockname takes the buffer's size in len and overwrites it, so it is set to the full storage
  // again.
  len = sizeof ss;
  ::getsockname(s->listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  s->port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  s->stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (s->stop_fd_ < 0) return Unexpected(Sys("eventfd"));
  // Started last, because AcceptLoop reads the descriptors and options without a lock. The raw
  // pointer stays valid when the unique_ptr moves, and the destructor joins the thread.
  s->acceptor_ = std::thread([raw = s.get()] { raw->AcceptLoop(); });
  return s;
}

void ScriptedServer::AcceptLoop() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the listener, so no connection is accepted once the stop was signalled, even
    // if one is waiting.
    if (p[1].revents != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    accepted_.fetch_add(1);
    // Limits each single blocking read or write of the handler, not the whole connection. For the
    // kernel, 0 means no limit.
    timeval tv{opts_.io_timeout_seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // Held over both insertions, so the destructor finds a descriptor together with its thread. A
    // worker needs the same lock to finish, so it cannot close fd before it is listed.
    std::lock_guard<std::mutex> lock(mu_);
    open_fds_.insert(fd);
    workers_.emplace_back([this, fd] {
      {
        // The inner scope ends conn, and with it the TLS state, before the descriptor is closed.
        ServerConn conn(fd, tls_ctx_);
        if (!opts_.implicit_tls || conn.StartTls()) handler_(conn);
      }
      // Erased and closed under one lock; otherwise the destructor could shut down a number the
      // kernel had already given to another file.
      std::lock_guard<std::mutex> lock(mu_);
      open_fds_.erase(fd);
      ::close(fd);
    });
  }
}

// The order matters: the acceptor ends first so that no new workers appear, then the shutdowns
// wake handlers blocked on their sockets, then the workers are joined. A handler must return once
// its reads or writes fail, or the join waits forever.
ScriptedServer::~ScriptedServer() {
  if (stop_fd_ >= 0) {
    uint64_t one = 1;
    ssize_t w = ::write(stop_fd_, &one, sizeof one);
    (void)w;
  }
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    // Moved out so that the joins run without mu_, which each worker still needs to finish.
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
  if (tls_ctx_ != nullptr) SSL_CTX_free(tls_ctx_);
}

// ---- StalledListener ----

Result<std::unique_ptr<MuteTlsServer>> MuteTlsServer::Start(const std::string& cert_file,
                                                            const std::string& key_file) {
  std::unique_ptr<MuteTlsServer> s(new MuteTlsServer());
  MuteTlsServer* self = s.get();
  // Adds one to whichever counter the member pointer names, under the mutex the waiting functions
  // use, so no waiter misses the change.
  auto count = [self](size_t MuteTlsServer::*counter) {
    {
      std::lock_guard lock(self->mu_);
      ++(self->*counter);
    }
    self->changed_.notify_all();
  };
  // The handler touches only the counters, never server_, which is assigned after connections may
  // already be running. The timeout of an hour keeps the server from ending a connection while a
  // test watches how long the client waits.
  auto started = ScriptedServer::Start(
      [count](ServerConn& conn) {
        auto got = conn.ReadSome();
        // Counted once the first read returns, so the handshake is done by then; a client that
        // leaves without sending anything counts as well.
        count(&MuteTlsServer::arrived_);
        while (got && !got->empty()) got = conn.ReadSome();
        count(&MuteTlsServer::gone_);
      },
      ScriptedServerOptions{
          .cert_file = cert_file, .key_file = key_file, .implicit_tls = true, .io_timeout_seconds = 3600});
  if (!started) return Unexpected(started.error());
  s->server_ = std::move(*started);
  return s;
}

// n is a total since the start, not a number of new arrivals, so clients that came before the call
// count. False means the limit ran out first.
bool MuteTlsServer::WaitArrived(size_t n, std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return arrived_ >= n; });
}

bool MuteTlsServer::WaitGone(size_t n, std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return gone_ >= n; });
}

// Nothing ever accepts here. Once the queue of this listener is full, the kernel leaves further
// connects unanswered, and a client's dial hangs until its own timeout.
Result<std::unique_ptr<StalledListener>> StalledListener::Start() {
  std::unique_ptr<StalledListener> s(new StalledListener());
  s->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->listen_fd_ < 0) return Unexpected(Sys("socket"));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s->listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Unexpected(Sys("bind"));
  if (::listen(s->listen_fd_, 0) != 0) return Unexpected(Sys("listen"));
  socklen_t len = sizeof a;
  ::getsockname(s->listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  s->port_ = ntohs(a.sin_port);
  // Fill the accept queue until an attempt stays unanswered.
  for (int i = 0; i < 32; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Unexpected(Sys("socket"));
    // Stored before connect, so the destructor closes it on every path. The fillers must stay open
    // to keep their places in the queue.
    s->fillers_.push_back(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) continue;
    if (errno != EINPROGRESS) return Unexpected(Sys("connect"));
    // A connect that got through makes the socket writable and the loop goes on; 300 ms without an
    // event means it was left hanging.
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 300) == 0) return s;  // this one hangs: the queue is full
  }
  return Unexpected(Error("stalled listener: the accept queue never filled"));
}

StalledListener::~StalledListener() {
  for (int fd : fillers_) ::close(fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

// ---- SilentListener ----

Result<std::unique_ptr<SilentListener>> SilentListener::Start(int backlog) {
  // The kernel completes handshakes by itself, so a client's connect succeeds without Hold. The
  // listener is non-blocking because Hold accepts until nothing is left.
  std::unique_ptr<SilentListener> s(new SilentListener());
  s->fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s->fd_ < 0) return Unexpected(Sys("socket"));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s->fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Unexpected(Sys("bind"));
  if (::listen(s->fd_, backlog) != 0) return Unexpected(Sys("listen"));
  socklen_t len = sizeof a;
  ::getsockname(s->fd_, reinterpret_cast<sockaddr*>(&a), &len);
  s->port_ = ntohs(a.sin_port);
  return s;
}

// Accepts whatever is waiting and keeps it open, so the client sees silence and not a close.
// Returns the total: with 2 held and 1 waiting, 3. After Close it returns 0.
size_t SilentListener::Hold() {
  for (;;) {
    const int c = fd_ < 0 ? -1 : ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) break;
    held_.push_back(c);
  }
  return held_.size();
}

// Only looks at the queue and accepts nothing, so a waiting client is still there for Hold.
bool SilentListener::WaitDialled(std::chrono::steady_clock::duration limit) const {
  if (!held_.empty()) return true;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Recomputed from a fixed end, so interrupted polls do not stretch the limit. It is clamped to
    // 0 because poll takes a negative timeout as forever.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (n < 0 && errno == EINTR) continue;
    return n == 1;
  }
}

// i counts connections in the order Hold accepted them; one not held gives false at once.
bool SilentListener::WaitClientClosed(size_t i, std::chrono::steady_clock::duration limit) const {
  return i < held_.size() && WaitPeerClosed(held_[i], limit);
}

// May be called again, as the destructor does: the list is empty and fd_ is -1 by then.
void SilentListener::Close() {
  for (int c : held_) ::close(c);
  held_.clear();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

SilentListener::~SilentListener() { Close(); }

// Bound but never listening: connects are refused, and while the object lives the kernel gives the
// port to nobody else.
Result<ClosedPort> ClosedPort::Bind() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Unexpected(Sys("socket"));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // Taken before close, which may change errno.
    Error e = Sys("bind");
    ::close(fd);
    return Unexpected(e);
  }
  return ClosedPort(fd, ntohs(a.sin_port));
}

ClosedPort::~ClosedPort() {
  if (fd_ >= 0) ::close(fd_);
}

// The port is released on return, so nothing reserves the number; a test that needs it to stay
// refused should keep a ClosedPort.
Result<int> UnusedPort() {
  CORVID_ASSIGN_OR_RETURN(ClosedPort closed, ClosedPort::Bind());
  return closed.port();
}

std::string NonLoopbackIPv4() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* i = list; i != nullptr && found.empty(); i = i->ifa_next) {
    // An interface without an address has a null ifa_addr.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char buf[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf) != nullptr) found = buf;
  }
  ::freeifaddrs(list);
  return found;
}

// Reads byte by byte so that nothing after the newline is taken from r; there is no buffer here
// that could give it back.
Result<std::string> ReadLineFrom(Reader& r) {
  std::string line;
  for (;;) {
    char c;
    CORVID_ASSIGN_OR_RETURN(size_t n, r.Read(&c, 1));
    if (n == 0) return Unexpected(ErrUnexpectedEof);
    if (c == '\n') break;
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace corvid::testkit
