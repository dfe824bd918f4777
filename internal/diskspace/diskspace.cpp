#include "diskspace/diskspace.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <string>

namespace corvid::diskspace {

Result<Space> Usage(std::string_view path) {
  const std::string p(path);
  struct statvfs st {};
  if (::statvfs(p.c_str(), &st) != 0) return Unexpected(SysError("statvfs", p, errno));
  // Block counts are in units of the fundamental block size (f_frsize), not
  // the preferred I/O size; the two differ on some file systems. Available
  // space is what an ordinary user may still write, not the root reserve.
  const uint64_t block = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  return Space{block * static_cast<uint64_t>(st.f_blocks), block * static_cast<uint64_t>(st.f_bavail)};
}

}  // namespace corvid::diskspace
