// Test helper: a network namespace of the calling thread's own, for tests
// that need addresses the machine does not have (a "remote" host on the
// loopback device). Namespaces belong to threads: sockets and processes the
// thread makes afterwards live there; other threads are untouched.
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace corvid::testkit {

// Moves the calling thread into a new network namespace with its loopback
// device up and each IPv4 address of `extra` (as a /32) on it. "" when
// done, else why not (namespaces not allowed here, for instance).
inline std::string EnterOwnNetworkNamespace(const std::vector<std::string>& extra) {
  if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return std::string("socket: ") + std::strerror(errno);
  auto fail = [s](const std::string& what) {
    const std::string why = what + ": " + std::strerror(errno);
    ::close(s);
    return why;
  };
  ifreq up{};
  std::strncpy(up.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(s, SIOCGIFFLAGS, &up) != 0) return fail("SIOCGIFFLAGS lo");
  up.ifr_flags = static_cast<short>(up.ifr_flags | IFF_UP | IFF_RUNNING);
  if (::ioctl(s, SIOCSIFFLAGS, &up) != 0) return fail("SIOCSIFFLAGS lo");
  for (size_t i = 0; i < extra.size(); ++i) {
    // An alias label adds the address beside 127.0.0.1 rather than in its place.
    ifreq a{};
    std::strncpy(a.ifr_name, ("lo:" + std::to_string(i + 1)).c_str(), IFNAMSIZ - 1);
    auto* in = reinterpret_cast<sockaddr_in*>(&a.ifr_addr);
    in->sin_family = AF_INET;
    if (::inet_pton(AF_INET, extra[i].c_str(), &in->sin_addr) != 1) {
      ::close(s);
      return "not an IPv4 address: " + extra[i];
    }
    if (::ioctl(s, SIOCSIFADDR, &a) != 0) return fail("SIOCSIFADDR " + extra[i]);
    ifreq m{};
    std::strncpy(m.ifr_name, a.ifr_name, IFNAMSIZ - 1);
    auto* mask = reinterpret_cast<sockaddr_in*>(&m.ifr_netmask);
    mask->sin_family = AF_INET;
    mask->sin_addr.s_addr = 0xffffffffu;
    if (::ioctl(s, SIOCSIFNETMASK, &m) != 0) return fail("SIOCSIFNETMASK " + extra[i]);
  }
  ::close(s);
  return "";
}

}  // namespace corvid::testkit
