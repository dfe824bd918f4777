// A folder in which nothing can be made (not even by root) while the files
// already in it stay writable: its immutable flag is set for the length of
// a test and cleared again when the handle goes. set() says whether the
// file system and the privileges allowed it, why() why not.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace corvid::testkit {

class ImmutableFolder {
 public:
  explicit ImmutableFolder(std::string dir) : dir_(std::move(dir)) {
    int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    if (fd < 0 || ::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
      why_ = std::strerror(errno);
    } else {
      flags |= FS_IMMUTABLE_FL;
      if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) {
        why_ = std::strerror(errno);
      } else {
        set_ = true;
      }
    }
    if (fd >= 0) ::close(fd);
  }
  ~ImmutableFolder() {
    if (!set_) return;
    int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      (void)::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    if (fd >= 0) ::close(fd);
  }
  ImmutableFolder(const ImmutableFolder&) = delete;
  ImmutableFolder& operator=(const ImmutableFolder&) = delete;
  bool set() const { return set_; }
  const std::string& why() const { return why_; }

 private:
  std::string dir_;
  bool set_ = false;
  std::string why_;
};

}  // namespace corvid::testkit
