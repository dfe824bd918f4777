// A folder made read-only for the length of a test by binding it onto
// itself and remounting the bind read-only: permission bits do not stop
// root, a read-only mount does. Files opened before keep being writable;
// every new write through the folder fails with EROFS. Needs root
// (CAP_SYS_ADMIN); mounted() says whether it took.
#pragma once

#include <sys/mount.h>

#include <string>

namespace corvid::testkit {

class ReadOnlyBind {
 public:
  explicit ReadOnlyBind(std::string dir) : dir_(std::move(dir)) {
    if (::mount(dir_.c_str(), dir_.c_str(), nullptr, MS_BIND, nullptr) != 0) return;
    bound_ = true;
    mounted_ = ::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
  }
  ~ReadOnlyBind() { Release(); }
  ReadOnlyBind(const ReadOnlyBind&) = delete;
  ReadOnlyBind& operator=(const ReadOnlyBind&) = delete;

  bool mounted() const { return mounted_; }
  // Writable again.
  void Release() {
    if (bound_) ::umount2(dir_.c_str(), MNT_DETACH);
    bound_ = mounted_ = false;
  }

 private:
  std::string dir_;
  bool bound_ = false;
  bool mounted_ = false;
};

}  // namespace corvid::testkit
