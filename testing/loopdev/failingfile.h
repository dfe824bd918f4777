// A file whose reads fail part-way, for tests of producers that must not
// pass a cut-off stream for a whole one: a tiny FUSE file system, served by
// a thread of the test, holding one read-only file "disk" whose reads from a
// chosen offset on end in EIO. A loop device over that file is a block
// device that fails midway. Needs root and /dev/fuse; Mount fails (and
// tests skip) otherwise. Spoken directly over /dev/fuse, so no FUSE library
// is needed.
#pragma once

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/format.h"

namespace corvid::testkit {

class FailingFile {
 public:
  // Mounts the file system on dir (an existing empty folder): "disk" holds
  // size bytes of a position-dependent pattern; reads at or past fail_at
  // fail with EIO.
  static Result<std::unique_ptr<FailingFile>> Mount(const std::string& dir, uint64_t size, uint64_t fail_at) {
    std::unique_ptr<FailingFile> f(new FailingFile(dir, size, fail_at));
    f->fd_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (f->fd_ < 0) return Unexpected(SysError("open", "/dev/fuse", errno));
    f->stop_ = ::eventfd(0, EFD_CLOEXEC);
    if (f->stop_ < 0) return Unexpected(SysError("eventfd", "", errno));
    std::string opts = Sprintf("fd=%d,rootmode=40000,user_id=0,group_id=0,allow_other", f->fd_);
    if (::mount("corvid-failing", dir.c_str(), "fuse", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
      return Unexpected(SysError("mount fuse", dir, errno));
    }
    f->mounted_ = true;
    f->thread_ = std::thread([p = f.get()] { p->Serve(); });
    return f;
  }

  ~FailingFile() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    if (stop_ >= 0) {
      uint64_t one = 1;
      (void)!::write(stop_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    if (stop_ >= 0) ::close(stop_);
  }
  FailingFile(const FailingFile&) = delete;
  FailingFile& operator=(const FailingFile&) = delete;

  std::string path() const { return dir_ + "/disk"; }
  // The byte the file holds at a position (before fail_at).
  static char ByteAt(uint64_t pos) { return static_cast<char>((pos * 131) ^ (pos >> 9)); }

 private:
  FailingFile(std::string dir, uint64_t size, uint64_t fail_at) : dir_(std::move(dir)), size_(size), fail_at_(fail_at) {}

  static constexpr uint64_t kRoot = FUSE_ROOT_ID;
  static constexpr uint64_t kDisk = 2;

  fuse_attr Attr(uint64_t node) const {
    fuse_attr a{};
    a.ino = node;
    a.nlink = node == kRoot ? 2 : 1;
    a.mode = node == kRoot ? (S_IFDIR | 0755) : (S_IFREG | 0444);
    a.size = node == kRoot ? 0 : size_;
    a.blocks = (a.size + 511) / 512;
    a.blksize = 4096;
    return a;
  }

  void Reply(uint64_t unique, int error, const void* data, size_t n) {
    fuse_out_header h{};
    h.len = static_cast<uint32_t>(sizeof h + n);
    h.error = -error;
    h.unique = unique;
    iovec iov[2] = {{&h, sizeof h}, {const_cast<void*>(data), n}};
    (void)!::writev(fd_, iov, n > 0 ? 2 : 1);
  }

  void Serve() {
    std::vector<char> buf((1u << 20) + 8192);
    std::vector<char> data;
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents & (POLLERR | POLLHUP)) return;
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR || errno == ENOENT || errno == EAGAIN) continue;
        return;  // ENODEV: unmounted
      }
      if (static_cast<size_t>(n) < sizeof(fuse_in_header)) continue;
      fuse_in_header in;
      std::memcpy(&in, buf.data(), sizeof in);
      const char* arg = buf.data() + sizeof in;
      switch (in.opcode) {
        case FUSE_INIT: {
          fuse_init_in init;
          std::memcpy(&init, arg, std::min(sizeof init, static_cast<size_t>(n) - sizeof in));
          fuse_init_out out{};
          out.major = FUSE_KERNEL_VERSION;
          out.minor = std::min<uint32_t>(init.minor, FUSE_KERNEL_MINOR_VERSION);
          out.max_readahead = init.max_readahead;
          out.max_write = 128 * 1024;
          Reply(in.unique, 0, &out, sizeof out);
          break;
        }
        case FUSE_LOOKUP: {
          if (in.nodeid != kRoot || std::strcmp(arg, "disk") != 0) {
            Reply(in.unique, ENOENT, nullptr, 0);
            break;
          }
          fuse_entry_out out{};
          out.nodeid = kDisk;
          out.attr = Attr(kDisk);
          Reply(in.unique, 0, &out, sizeof out);
          break;
        }
        case FUSE_GETATTR: {
          fuse_attr_out out{};
          out.attr = Attr(in.nodeid == kDisk ? kDisk : kRoot);
          Reply(in.unique, 0, &out, sizeof out);
          break;
        }
        case FUSE_OPEN: {
          fuse_open_out out{};
          out.open_flags = FOPEN_DIRECT_IO;  // every read reaches us, none is cached
          Reply(in.unique, 0, &out, sizeof out);
          break;
        }
        case FUSE_READ: {
          fuse_read_in rd;
          std::memcpy(&rd, arg, sizeof rd);
          if (rd.offset >= fail_at_ && rd.offset < size_) {
            Reply(in.unique, EIO, nullptr, 0);
            break;
          }
          uint64_t end = std::min<uint64_t>({rd.offset + rd.size, size_, std::max(fail_at_, rd.offset)});
          size_t k = end > rd.offset ? static_cast<size_t>(end - rd.offset) : 0;
          data.resize(k);
          for (size_t i = 0; i < k; ++i) data[i] = ByteAt(rd.offset + i);
          Reply(in.unique, 0, data.data(), k);
          break;
        }
        case FUSE_RELEASE:
        case FUSE_FLUSH:
          Reply(in.unique, 0, nullptr, 0);
          break;
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
        case FUSE_INTERRUPT:
          break;  // no answer expected
        default:
          Reply(in.unique, ENOSYS, nullptr, 0);
          break;
      }
    }
  }

  std::string dir_;
  uint64_t size_;
  uint64_t fail_at_;
  int fd_ = -1;
  int stop_ = -1;
  bool mounted_ = false;
  std::thread thread_;
};

}  // namespace corvid::testkit
