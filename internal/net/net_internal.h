// The inside of TcpConn, shared with the TLS layer that drives the same
// socket. Not for use outside base.
#pragma once

#include <poll.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/net.h"

namespace corvid::net::netdetail {

// Go-style text of an errno value ("connection refused").
std::string ErrnoText(int err);
// "syscall: text" carrying the errno as detail.
Error SyscallError(std::string_view syscall, int err);

// Waits until fd is ready for events (or reports an error or hang-up).
// Fails with the context's error or with ErrTimeout at the deadline.
Result<void> PollFd(int fd, short events, const Context& ctx, std::optional<Clock::time_point> deadline);

}  // namespace corvid::net::netdetail

namespace corvid::net {

struct TcpConn::Impl {
  mutable std::mutex mu;
  int fd = -1;
  int users = 0;                   // operations in progress; the last one closes a closed fd
  std::atomic<bool> closed{false};
  Context ctx = Context::Background();  // guarded by mu
  std::atomic<Clock::rep> read_deadline{0};  // 0: none
  std::atomic<Clock::rep> write_deadline{0};
  std::string local;
  std::string remote;

  ~Impl();

  // Marks an operation in progress and gives the descriptor; fails with
  // ErrNetClosed (as an op error) once closed.
  Result<int> Enter(std::string_view op);
  void Leave();
  Context context() const;
  std::optional<Clock::time_point> deadline(bool write) const;

  // Fails when the context is done or the deadline has passed.
  Result<void> Check(bool write, std::string_view op) const;
  // Waits for events on fd within the deadline and the context.
  Result<void> Wait(int fd, short events, bool write, std::string_view op) const;

  // "read tcp 127.0.0.1:40312->127.0.0.1:25: <cause>"
  Error OpError(std::string_view op, const Error& cause) const;
  Error OpErrno(std::string_view op, int err) const;
  Error ClosedError(std::string_view op) const { return OpError(op, ErrNetClosed); }
};

// Leaves an entered operation at scope end.
class ConnOp {
 public:
  explicit ConnOp(TcpConn::Impl* impl) : impl_(impl) {}
  ~ConnOp() { impl_->Leave(); }
  ConnOp(const ConnOp&) = delete;
  ConnOp& operator=(const ConnOp&) = delete;

 private:
  TcpConn::Impl* impl_;
};

}  // namespace corvid::net
