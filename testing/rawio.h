// Plain descriptor I/O for the fake programs (fake-cmd, fake-restic): they
// stand in for outside tools, start fast and link none of the project's
// libraries.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace corvid::testkit {

// Writes all of data. When the reader went away the program ends with 141,
// the status a shell shows for a tool killed by SIGPIPE.
inline void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      std::_Exit(141);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Everything left to read from fd.
inline std::string ReadAll(int fd) {
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

// A file's bytes; nullopt when it cannot be opened.
inline std::optional<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data = ReadAll(fd);
  ::close(fd);
  return data;
}

}  // namespace corvid::testkit
