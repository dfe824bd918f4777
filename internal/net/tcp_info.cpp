// The kernel's per-connection TCP counters. Apart from net.cpp because the
// kernel's tcp_info (with the byte counts) clashes with the C library's
// older copy of it.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

#include "net/net.h"
#include "net/net_internal.h"

namespace corvid::net {

std::optional<uint64_t> TcpConn::BytesAcked() const {
  if (!impl_) return std::nullopt;
  auto fd = impl_->Enter("getsockopt");
  if (!fd) return std::nullopt;
  ConnOp op(impl_.get());
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(*fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  // Older kernels fill a shorter record without the count.
  if (len < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return std::nullopt;
  return static_cast<uint64_t>(info.tcpi_bytes_acked);
}

}  // namespace corvid::net
