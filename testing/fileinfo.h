// File facts that tests check or arrange: permission bits and ages.
#pragma once

#include <sys/stat.h>
#include <sys/time.h>

#include <cstdint>
#include <ctime>
#include <string>

namespace corvid::testkit {

// The permission bits of path (symbolic links not followed), 0 when it is
// missing.
inline mode_t PermissionsOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Sets the access and modification time of path to seconds ago; false when
// that fails.
inline bool SetAge(const std::string& path, int64_t seconds) {
  struct timeval tv[2];
  tv[0].tv_sec = tv[1].tv_sec = static_cast<time_t>(std::time(nullptr) - seconds);
  tv[0].tv_usec = tv[1].tv_usec = 0;
  return ::utimes(path.c_str(), tv) == 0;
}

}  // namespace corvid::testkit
