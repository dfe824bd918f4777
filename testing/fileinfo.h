// File facts that tests check or arrange: permission bits, ages and the
// names a folder holds.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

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

// The names the folder dir holds, sorted ("." and ".." left out); none
// when it cannot be read.
inline std::vector<std::string> NamesIn(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const struct dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace corvid::testkit
