/*
 * Fills buffers and strings with random bytes from getrandom; RandomBytes does the work and the
 * other two wrap it.
 */
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace corvid::base {

// After a failure the buffer may be partly filled, so its contents must not be used.
Result<void> RandomBytes(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    // getrandom may deliver fewer bytes than asked for; the loop fetches the rest.
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Unexpected(Error("secure random source failed"));
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return {};
}

void RandomBytesOrDie(void* buf, size_t n) {
  if (!RandomBytes(buf, n)) {
    std::fputs("fatal: secure random source failed\n", stderr);
    std::abort();
  }
}

Result<std::string> RandomString(size_t n) {
  std::string s(n, '\0');
  CORVID_TRY(RandomBytes(s.data(), n));
  return s;
}

}  // namespace corvid::base
