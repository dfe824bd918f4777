// TCP connections with deadlines and cancellation.
//
// Errors read like those of Go's net package, because callers (and the
// restic driver's transient-error test) look for words such as
// "dial tcp", "connection refused", "i/o timeout" and "no such host":
//
//   dial tcp 127.0.0.1:1: connect: connection refused
//   dial tcp 10.1.2.3:25: i/o timeout
//   dial tcp: lookup mail.example.invalid: no such host
//   read tcp 127.0.0.1:40312->127.0.0.1:25: i/o timeout
//
// A passed deadline gives an error whose cause is ErrTimeout; a cancelled or
// expired Context gives the context's own error (ErrCancelled or
// ErrDeadlineExceeded), so callers can tell the two apart with Error::Is.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/timer.h"

namespace corvid::net {

class TlsConn;
struct TlsConfig;

inline const Error ErrTimeout = Error("i/o timeout");
inline const Error ErrNetClosed = Error("use of closed network connection");
// Cause of a lookup error for a name the resolver does not know.
inline const Error ErrNoSuchHost = Error("no such host");

// "host:port"; an IPv6 literal is put in brackets ("[::1]:25").
std::string JoinHostPort(std::string_view host, int port);
// Splits "host:port" or "[v6]:port" as Go's net.SplitHostPort does; the port
// must be a decimal number up to 65535.
Result<std::pair<std::string, int>> SplitHostPort(std::string_view addr);
// True for an IPv4 or IPv6 address literal (brackets and a zone allowed).
bool IsIpLiteral(std::string_view host);

// A byte stream to a peer: the common face of plain and TLS connections, so
// a protocol can switch to TLS halfway (STARTTLS) and keep one handle.
//
// Every Read and Write honours the connection's deadline and its Context.
// One reader and one writer may work at the same time, and Close may be
// called from any thread to abort them; a connection itself is not moved or
// destroyed while in use.
class Conn : public Reader, public Writer {
 public:
  // 0 means the peer closed its side (end of data).
  Result<size_t> Read(char* buf, size_t n) override = 0;
  Result<void> Write(std::string_view data) override = 0;

  // Absolute time after which reads and writes fail with ErrTimeout (as
  // Go's SetDeadline); nullopt removes it. It applies to waits that start
  // after the call.
  virtual void SetDeadline(std::optional<Clock::time_point> t) = 0;
  virtual void SetReadDeadline(std::optional<Clock::time_point> t) = 0;
  virtual void SetWriteDeadline(std::optional<Clock::time_point> t) = 0;
  // The context whose cancellation aborts reads and writes. Dial binds the
  // context it was given.
  virtual void SetContext(const Context& ctx) = 0;

  // Closes the connection; later calls do nothing. Pending reads and writes
  // in other threads end with ErrNetClosed.
  virtual Result<void> Close() = 0;

  virtual std::string LocalAddr() const = 0;   // "127.0.0.1:40312"
  virtual std::string RemoteAddr() const = 0;  // "127.0.0.1:25"

  // Bytes of this connection that the peer has acknowledged so far (the
  // kernel's count, so it moves while a write is still blocked); nullopt
  // where the connection cannot tell.
  virtual std::optional<uint64_t> BytesAcked() const { return std::nullopt; }
};

// A connected TCP socket (close-on-exec, non-blocking underneath). Move-only;
// closed when destroyed.
class TcpConn final : public Conn {
 public:
  TcpConn();  // not connected; every operation fails with ErrNetClosed
  ~TcpConn() override;
  TcpConn(TcpConn&& other) noexcept;
  TcpConn& operator=(TcpConn&& other) noexcept;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  // Takes over a connected stream socket (the descriptor is made
  // non-blocking and close-on-exec).
  static TcpConn FromFd(int fd, const Context& ctx = Context::Background());

  Result<size_t> Read(char* buf, size_t n) override;
  Result<void> Write(std::string_view data) override;
  void SetDeadline(std::optional<Clock::time_point> t) override;
  void SetReadDeadline(std::optional<Clock::time_point> t) override;
  void SetWriteDeadline(std::optional<Clock::time_point> t) override;
  void SetContext(const Context& ctx) override;
  Result<void> Close() override;
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;
  std::optional<uint64_t> BytesAcked() const override;

  // Shuts down the sending side (the peer reads end of data).
  Result<void> CloseWrite();
  bool connected() const;

  struct Impl;  // opaque outside base

 private:
  friend class TlsConn;
  friend Result<TlsConn> TlsClient(TcpConn conn, const TlsConfig& cfg);
  friend Result<TcpConn> Dial(const Context&, std::string_view, int, Clock::duration);
  explicit TcpConn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Connects to host:port. host is a name or an IP literal (IPv6 with or
// without brackets). timeout > 0 bounds the whole dial, name resolution
// included (a slow resolver is abandoned); 0 means only ctx bounds it. Each
// resolved address is tried in turn, sharing the time left; the first
// failure is reported. The connection keeps ctx for its reads and writes.
Result<TcpConn> Dial(const Context& ctx, std::string_view host, int port, Clock::duration timeout);

}  // namespace corvid::net
