// File facts that tests check or arrange: permission bits, ages and the
// names a folder holds.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <fcntl.h>
#include <unistd.h>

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

// A thin file at path, `head` and then a hole up to `size` bytes, flushed
// to its disk, with `other` as its second name (so that a restore writes it
// in place); false where a step fails.
inline bool MakeThinFileWithTwoNames(const std::string& path, const std::string& other, const std::string& head,
                                     uint64_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = ::write(fd, head.data(), head.size()) == static_cast<ssize_t>(head.size()) &&
                  ::ftruncate(fd, static_cast<off_t>(size)) == 0 && ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok && ::link(path.c_str(), other.c_str()) == 0;
}

}  // namespace corvid::testkit
