// Small scripted servers on loopback for network tests: each accepted
// connection runs a handler on its own thread with blocking line I/O and an
// optional server-side TLS switch (implicit TLS or STARTTLS).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io.h"

struct ssl_st;
struct ssl_ctx_st;

namespace corvid::testkit {

// The server side of one connection. Reads and writes block, but give up
// after io_timeout so a failing test cannot hang.
class ServerConn {
 public:
  ServerConn(int fd, ssl_ctx_st* tls_ctx);
  ~ServerConn();
  ServerConn(const ServerConn&) = delete;
  ServerConn& operator=(const ServerConn&) = delete;

  // One line without its "\n" or "\r\n"; ErrUnexpectedEof when the peer
  // closed before a line ended.
  Result<std::string> ReadLine();
  Result<std::string> ReadExactly(size_t n);
  // Whatever arrives next; "" when the peer closed.
  Result<std::string> ReadSome();
  Result<void> Write(std::string_view data);
  // Server-side TLS handshake with the server's certificate. Refused while
  // read-ahead bytes are buffered (they would belong to the plain phase).
  Result<void> StartTls();
  bool tls() const { return ssl_ != nullptr; }
  // The server name the client sent (SNI); "" when it sent none.
  std::string sni() const;
  void Close();

 private:
  Result<size_t> RawRead(char* buf, size_t n);
  int fd_;
  ssl_ctx_st* tls_ctx_;
  ssl_st* ssl_ = nullptr;
  std::string buf_;
};

struct ScriptedServerOptions {
  // Server certificate and key (PEM); needed for implicit_tls and StartTls.
  std::string cert_file;
  std::string key_file;
  bool implicit_tls = false;  // handshake before the handler runs
  std::string host = "127.0.0.1";
  int io_timeout_seconds = 30;
};

class ScriptedServer {
 public:
  using Handler = std::function<void(ServerConn&)>;

  static Result<std::unique_ptr<ScriptedServer>> Start(Handler handler, ScriptedServerOptions opts = {});
  // Stops accepting, unblocks the handlers (their sockets are shut down)
  // and waits for them.
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  ScriptedServer() = default;
  void AcceptLoop();

  Handler handler_;
  ScriptedServerOptions opts_;
  ssl_ctx_st* tls_ctx_ = nullptr;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::set<int> open_fds_;
  std::vector<std::thread> workers_;
};

// A server over TLS on loopback that takes each client's request and never
// answers, and counts the clients that sent something and those that have
// gone: a management server that keeps a sign-in waiting.
class MuteTlsServer {
 public:
  static Result<std::unique_ptr<MuteTlsServer>> Start(const std::string& cert_file, const std::string& key_file);
  // Hangs up on every client still connected.
  ~MuteTlsServer() { server_.reset(); }
  MuteTlsServer(const MuteTlsServer&) = delete;
  MuteTlsServer& operator=(const MuteTlsServer&) = delete;
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(server_->port()); }
  // Wait until n clients in all have sent something (have gone); false
  // when limit passes first.
  bool WaitArrived(size_t n, std::chrono::steady_clock::duration limit);
  bool WaitGone(size_t n, std::chrono::steady_clock::duration limit);

 private:
  MuteTlsServer() = default;
  std::mutex mu_;
  std::condition_variable changed_;  // with mu_: a count grew
  size_t arrived_ = 0;
  size_t gone_ = 0;
  std::unique_ptr<ScriptedServer> server_;
};

// A loopback listener whose accept queue is full and that never accepts:
// new connection attempts get no answer, as with a silently dropping
// firewall, so a dial there can only time out.
class StalledListener {
 public:
  static Result<std::unique_ptr<StalledListener>> Start();
  ~StalledListener();
  StalledListener(const StalledListener&) = delete;
  StalledListener& operator=(const StalledListener&) = delete;
  int port() const { return port_; }

 private:
  StalledListener() = default;
  int listen_fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// A loopback listener of a server that has hung: connections are taken
// (or left in its queue) and never read or answered, until Close.
class SilentListener {
 public:
  static Result<std::unique_ptr<SilentListener>> Start(int backlog = 256);
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }
  // The listening socket (non-blocking): readable while connections wait
  // in its queue.
  int fd() const { return fd_; }
  // Takes every connection waiting in the queue and holds it; how many it
  // holds.
  size_t Hold();
  // Waits until a client has dialled in: a connection is held or waits in
  // the queue; false when limit passes first.
  bool WaitDialled(std::chrono::steady_clock::duration limit) const;
  size_t Held() const { return held_.size(); }
  // Waits until the client of the i-th connection held closes it (what it
  // sent is read and dropped); false when limit passes first.
  bool WaitClientClosed(size_t i, std::chrono::steady_clock::duration limit) const;
  // Closes the listener and every connection held: their clients see the
  // server hang up, and those still queued are reset.
  void Close();

 private:
  SilentListener() = default;
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> held_;
};

// A loopback port bound without listening: connections to it are refused,
// and no other test can take it while this object lives.
class ClosedPort {
 public:
  static Result<ClosedPort> Bind();
  ClosedPort(ClosedPort&& other) noexcept : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}
  ClosedPort& operator=(ClosedPort&&) = delete;
  ~ClosedPort();
  int port() const { return port_; }

 private:
  ClosedPort(int fd, int port) : fd_(fd), port_(port) {}
  int fd_;
  int port_;
};

// A loopback port that nothing listens on (bound once, then released): for
// a server that is about to be started there, or a dial that must fail.
Result<int> UnusedPort();

// An IPv4 address of this machine outside loopback, "" when it has none:
// for requests that must reach a server from the network side.
std::string NonLoopbackIPv4();

// Reads one line (without "\n" / "\r\n") from a client stream, byte by
// byte so nothing after the line is consumed.
Result<std::string> ReadLineFrom(Reader& r);

}  // namespace corvid::testkit
