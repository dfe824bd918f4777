// Loop devices and mounts for tests that need a real block device: both are
// RAII handles, so a failed assertion never leaves a device attached or a
// file system mounted. Attaching needs root; tests skip when it fails.
#pragma once

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/io.h"
#include "base/strings.h"
#include "sys/dirwalk.h"
#include "sys/files.h"
#include "sys/mounts.h"
#include "sys/process.h"

namespace corvid::testkit {

// Runs a system tool to its end; fails on a non-zero exit with its stderr.
inline Result<std::string> RunBlockTool(const std::string& program, std::vector<std::string> args) {
  CORVID_ASSIGN_OR_RETURN(std::string path, sys::LookPath(program));
  CORVID_ASSIGN_OR_RETURN(sys::Output out,
                          sys::RunCapture(Context::Background(), sys::Command{.path = path, .args = std::move(args)}));
  if (!out.status.ok()) {
    return Unexpected(Errorf("%s: %s: %s", program, out.status.String(), base::TrimSpace(out.err)));
  }
  return out.out;
}

// `losetup -f --show image`, detached again on destruction.
class LoopDevice {
 public:
  static Result<LoopDevice> Attach(const std::string& image) {
    CORVID_ASSIGN_OR_RETURN(std::string out, RunBlockTool("losetup", {"-f", "--show", image}));
    std::string dev(base::TrimSpace(out));
    if (dev.empty()) return Unexpected(Error("losetup printed no device"));
    return LoopDevice(dev);
  }
  LoopDevice(LoopDevice&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  LoopDevice& operator=(LoopDevice&&) = delete;
  LoopDevice(const LoopDevice&) = delete;
  ~LoopDevice() {
    if (!path_.empty()) (void)RunBlockTool("losetup", {"-d", path_});
  }
  const std::string& path() const { return path_; }

 private:
  explicit LoopDevice(std::string p) : path_(std::move(p)) {}
  std::string path_;
};

// `mount device dir`, unmounted on destruction.
class Mount {
 public:
  static Result<Mount> Attach(const std::string& device, const std::string& dir, const std::string& options = "") {
    std::vector<std::string> args;
    if (!options.empty()) args = {"-o", options};
    args.push_back(device);
    args.push_back(dir);
    CORVID_TRY(RunBlockTool("mount", std::move(args)));
    return Mount(dir);
  }
  // `mount -t type -o options source dir`.
  static Result<Mount> OfType(const std::string& type, const std::string& source, const std::string& dir,
                              const std::string& options) {
    CORVID_TRY(RunBlockTool("mount", {"-t", type, "-o", options, source, dir}));
    return Mount(dir);
  }
  // The mount that program, run with args to its end, makes on dir.
  static Result<Mount> MadeBy(const std::string& program, std::vector<std::string> args, const std::string& dir) {
    CORVID_TRY(RunBlockTool(program, std::move(args)));
    return Mount(dir);
  }
  // The mount that program's daemon, run with args that keep it in the
  // foreground as a child of this process, makes on dir: for a daemon that
  // leaves a process of its own holding what it prints (sshfs's ssh), so
  // that it cannot be run to its end. Waits (bounded) until the mount table
  // shows dir and the daemon answers there, or until the daemon ends (sshfs
  // may mount before its login failed); unmounted on destruction, and the
  // daemon ended and reaped. dir is a path without links, as the table
  // shows it.
  static Result<Mount> ServedBy(const std::string& program, std::vector<std::string> args, const std::string& dir) {
    CORVID_ASSIGN_OR_RETURN(std::string path, sys::LookPath(program));
    // Changes of the mount table make it readable (POLLPRI).
    const int table_fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (table_fd < 0) return Unexpected(SysError("open", "/proc/self/mountinfo", errno));
    const sys::File table(table_fd, "/proc/self/mountinfo");
    auto log = std::make_unique<StringWriter>();
    CORVID_ASSIGN_OR_RETURN(std::unique_ptr<sys::Process> daemon,
                            sys::Process::Start(Context::Background(),
                                                sys::Command{.path = path,
                                                             .args = std::move(args),
                                                             .stderr_writer = log.get(),
                                                             .kill_grace = std::chrono::seconds(2)}));
    Mount m(dir);
    m.log_ = std::move(log);
    m.daemon_ = std::move(daemon);
    // From here m's destruction ends whatever the daemon got to.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      if (answers(dir)) return m;
      siginfo_t ended{};
      const bool gone = ::waitid(P_PID, static_cast<id_t>(m.daemon_->pid()), &ended, WEXITED | WNOHANG | WNOWAIT) ==
                            0 &&
                        ended.si_pid != 0;
      if (gone || std::chrono::steady_clock::now() >= end) break;
      pollfd changed{table.fd(), POLLPRI, 0};
      (void)::poll(&changed, 1, 100);
    }
    m.daemon_->Terminate();
    (void)m.daemon_->Wait();
    return Unexpected(Errorf("%s did not mount %s: %s", program, dir, base::TrimSpace(m.log_->str())));
  }
  // A tmpfs of at most bytes on dir: a small file system that fills up.
  static Result<Mount> Tmpfs(const std::string& dir, uint64_t bytes) {
    return OfType("tmpfs", "tmpfs", dir, Sprintf("size=%d,mode=0755", bytes));
  }
  // An overlay file system on dir, as a container's root is: lower (read
  // only) and upper, with upper's work folder beside it, all made here
  // where missing and on the same file system (a compressing btrfs, as on
  // container hosts). Files put into lower before it is mounted show
  // through.
  static Result<Mount> Overlay(const std::string& lower, const std::string& upper, const std::string& work,
                               const std::string& dir) {
    for (const std::string& d : {lower, upper, work}) CORVID_TRY(sys::MkdirAll(d, 0755));
    return OfType("overlay", "overlay", dir, Sprintf("lowerdir=%s,upperdir=%s,workdir=%s", lower, upper, work));
  }
  Mount(Mount&& o) noexcept
      : dir_(std::move(o.dir_)), lazy_(o.lazy_), log_(std::move(o.log_)), daemon_(std::move(o.daemon_)) {
    o.dir_.clear();
  }
  Mount& operator=(Mount&&) = delete;
  Mount(const Mount&) = delete;
  ~Mount() {
    if (dir_.empty()) return;
    if (lazy_) {
      (void)RunBlockTool("umount", {"-l", dir_});
    } else {
      (void)RunBlockTool("umount", {dir_});
    }
    // Unmounted, it ends by itself; told to where it did not.
    if (daemon_) {
      daemon_->Terminate();
      (void)daemon_->Wait();
    }
  }
  const std::string& dir() const { return dir_; }
  // Unmounted on destruction without waiting for its last user (umount
  // -l): for one that a FUSE daemon shows elsewhere, which may hold it for
  // a moment after its own mount ended.
  void UnmountLazily() { lazy_ = true; }

 private:
  explicit Mount(std::string d) : dir_(std::move(d)) {}
  // Whether the top mount that the table shows at dir is there and its
  // daemon answered an open of its root (for a FUSE mount, a request its
  // daemon serves): what opens there is on that mount's device.
  static bool answers(const std::string& dir) {
    std::optional<std::string> device;
    for (const sys::MountInfo& mount : sys::Mounts()) {
      if (mount.point == dir) device = mount.device;
    }
    if (!device) return false;
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const sys::File root(fd, dir);
    struct stat st {};
    return ::fstat(fd, &st) == 0 && Sprintf("%d:%d", major(st.st_dev), minor(st.st_dev)) == *device;
  }
  std::string dir_;
  bool lazy_ = false;
  // A daemon of ServedBy's and what it printed.
  std::unique_ptr<StringWriter> log_;
  std::unique_ptr<sys::Process> daemon_;
};

// A file system that mkfs makes in a sparse image file of `bytes`, on a
// loop device, mounted on dir with options; unmounted and detached on
// destruction. Needs root, the mkfs program and the kernel's driver.
class LoopFileSystem {
 public:
  static Result<std::unique_ptr<LoopFileSystem>> Make(const std::string& mkfs, std::vector<std::string> mkfs_args,
                                                      const std::string& image, uint64_t bytes,
                                                      const std::string& dir, const std::string& options) {
    CORVID_TRY(RunBlockTool("truncate", {"-s", std::to_string(bytes), image}));
    mkfs_args.push_back(image);
    CORVID_TRY(RunBlockTool(mkfs, std::move(mkfs_args)));
    CORVID_ASSIGN_OR_RETURN(LoopDevice loop, LoopDevice::Attach(image));
    CORVID_ASSIGN_OR_RETURN(testkit::Mount mounted, testkit::Mount::Attach(loop.path(), dir, options));
    return std::unique_ptr<LoopFileSystem>(new LoopFileSystem(std::move(loop), std::move(mounted)));
  }

 private:
  LoopFileSystem(LoopDevice loop, testkit::Mount mounted) : loop_(std::move(loop)), mount_(std::move(mounted)) {}
  LoopDevice loop_;        // detached last
  testkit::Mount mount_;  // unmounted first
};

// btrfs with options ("compress=zstd", as NAS appliances mount theirs): a
// copy-on-write, compressing file system that fills up.
struct Btrfs {
  static Result<std::unique_ptr<LoopFileSystem>> Mount(const std::string& image, uint64_t bytes,
                                                       const std::string& dir, const std::string& options) {
    return LoopFileSystem::Make("mkfs.btrfs", {"-q", "-f"}, image, bytes, dir, options);
  }
};

// XFS as mkfs.xfs makes it by default: with reflinks, so a plain cp makes
// a copy that shares its blocks with the original. At least 300 MiB.
struct Xfs {
  static Result<std::unique_ptr<LoopFileSystem>> Mount(const std::string& image, uint64_t bytes,
                                                       const std::string& dir) {
    return LoopFileSystem::Make("mkfs.xfs", {"-q", "-f", "-m", "reflink=1"}, image, bytes, dir, "");
  }
};

// ext4 that keeps reserve_percent of its blocks for root (or for whom the
// options' resuid= names).
struct Ext4 {
  static Result<std::unique_ptr<LoopFileSystem>> Mount(const std::string& image, uint64_t bytes,
                                                       const std::string& dir, int reserve_percent,
                                                       const std::string& options = "") {
    return LoopFileSystem::Make("mkfs.ext4", {"-q", "-F", "-m", std::to_string(reserve_percent)}, image, bytes, dir,
                                options);
  }
};

// An NTFS file system that mkntfs makes in an image file of `bytes`,
// mounted on dir by ntfs-3g (FUSE) through a loop device that mount(8)
// attaches and detaches again, so that it is FUSE on a block device
// (fuseblk), as on a USB disk, with options. With
// "uid=65534,gid=65534,umask=022" it shows every file and folder as
// nobody's, also those root makes there, as NAS shares and USB disks
// mounted with uid= do. Needs root, mkntfs, ntfs-3g, /dev/fuse and a loop
// device.
inline Result<Mount> MountNtfs(const std::string& image, uint64_t bytes, const std::string& dir,
                               const std::string& options) {
  CORVID_TRY(RunBlockTool("truncate", {"-s", std::to_string(bytes), image}));
  CORVID_TRY(RunBlockTool("mkntfs", {"-F", "-Q", "-q", image}));
  return Mount::OfType("ntfs-3g", image, dir, options.empty() ? "loop" : "loop," + options);
}

// MountNtfs on dir (made where missing; the image beside it) showing every
// file and folder as nobody's, folders with mode 0777 & ~dmask.
inline Result<Mount> MountNtfsAsNobody(const std::string& dir, mode_t dmask) {
  CORVID_TRY(sys::MkdirAll(dir, 0700));
  return MountNtfs(dir + ".ntfs", 16 << 20, dir, Sprintf("uid=65534,gid=65534,dmask=%03o,fmask=0133", dmask & 0777));
}

// Which of statfs's free figures LeaveFree sets: every free block
// (f_bfree) or those free to every user (f_bavail).
enum class FreeFigure { kAllFree, kEveryones };

// Fills the file system mounted at mnt with files named .filler-N there
// until its free room, as statfs counts it, is exactly bytes (a multiple
// of its block). Each filler is made by fallocate, which takes its blocks
// at once (or of zeros where that is not supported); one that overshoots
// is cut again. Fails where the room is
// already below bytes.
inline Result<void> LeaveFree(const std::string& mnt, uint64_t bytes, FreeFigure figure = FreeFigure::kAllFree) {
  std::string last;
  for (int i = 0; i < 32; ++i) {
    ::sync();
    struct statvfs vfs {};
    if (::statvfs(mnt.c_str(), &vfs) != 0) return Unexpected(Errorf("statvfs %s: %s", mnt, std::strerror(errno)));
    const uint64_t unit = vfs.f_frsize;
    const uint64_t free = (figure == FreeFigure::kAllFree ? vfs.f_bfree : vfs.f_bavail) * unit;
    if (free == bytes) return {};
    if (free > bytes) {
      last = Sprintf("%s/.filler-%d", mnt, i);
      const int fd = ::open(last.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
      if (fd < 0) return Unexpected(Errorf("open %s: %s", last, std::strerror(errno)));
      int r = ::fallocate(fd, 0, 0, static_cast<off_t>(free - bytes));
      int err = errno;
      if (r != 0 && err == EOPNOTSUPP) {
        // Files mapped by indirect blocks (ext2, ext3) take no fallocate:
        // zeros written take the same blocks.
        const std::string zeros(1 << 20, '\0');
        r = 0;
        for (uint64_t left = free - bytes; r == 0 && left > 0;) {
          const ssize_t n = ::write(fd, zeros.data(), std::min<uint64_t>(left, zeros.size()));
          if (n <= 0) {
            r = -1;
            err = errno;
            break;
          }
          left -= static_cast<uint64_t>(n);
        }
        if (r == 0 && ::fsync(fd) != 0) {
          r = -1;
          err = errno;
        }
      }
      ::close(fd);
      if (r != 0 && err != ENOSPC) return Unexpected(Errorf("fill %s: %s", last, std::strerror(err)));
      continue;
    }
    if (last.empty()) return Unexpected(Errorf("%s has %d bytes free, fewer than %d", mnt, free, bytes));
    struct stat st {};
    if (::stat(last.c_str(), &st) != 0) return Unexpected(Errorf("stat %s: %s", last, std::strerror(errno)));
    const uint64_t cut = std::min<uint64_t>(bytes - free, static_cast<uint64_t>(st.st_size));
    if (::truncate(last.c_str(), static_cast<off_t>(static_cast<uint64_t>(st.st_size) - cut)) != 0) {
      return Unexpected(Errorf("truncate %s: %s", last, std::strerror(errno)));
    }
  }
  return Unexpected(Errorf("the free room of %s does not settle at %d bytes", mnt, bytes));
}

// One extent of a file as FIEMAP shows it.
struct Extent {
  uint64_t logical = 0;
  uint64_t physical = 0;
  uint64_t length = 0;
  uint32_t flags = 0;
  bool operator==(const Extent& o) const {
    return logical == o.logical && physical == o.physical && length == o.length && flags == o.flags;
  }
};

// The blocks of the file at path (flushed first), to tell that they are
// the ones it had; empty where FIEMAP cannot be asked.
inline std::vector<Extent> ExtentsOf(const std::string& path) {
  std::vector<Extent> out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  constexpr uint32_t kBatch = 512;
  std::vector<char> buf(sizeof(struct fiemap) + kBatch * sizeof(struct fiemap_extent));
  auto* map = reinterpret_cast<struct fiemap*>(buf.data());
  uint64_t start = 0;
  for (;;) {
    std::fill(buf.begin(), buf.end(), 0);
    map->fm_start = start;
    map->fm_length = FIEMAP_MAX_OFFSET - start;
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = kBatch;
    if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0 || map->fm_mapped_extents == 0) break;
    for (uint32_t i = 0; i < map->fm_mapped_extents; ++i) {
      const struct fiemap_extent& e = map->fm_extents[i];
      out.push_back({e.fe_logical, e.fe_physical, e.fe_length, e.fe_flags});
    }
    const struct fiemap_extent& tail = map->fm_extents[map->fm_mapped_extents - 1];
    if ((tail.fe_flags & FIEMAP_EXTENT_LAST) != 0 || map->fm_mapped_extents < kBatch) break;
    start = tail.fe_logical + tail.fe_length;
  }
  ::close(fd);
  return out;
}

// bindfs (FUSE) showing the folder source on dir (made where missing),
// with bindfs's options: none ("nosuid") shows the owners and modes as
// they are and checks them as the kernel would; "force-user=1001" shows
// every file and folder as that user's, as a mount with uid= does;
// "map=0/65534" shows root's as nobody's, as an NFS client with
// root_squash shows what root makes there. It runs as root, so what a
// caller makes there is made as root and then given to the caller.
// Needs root, bindfs and /dev/fuse.
inline Result<Mount> MountBindfs(const std::string& source, const std::string& dir,
                                 const std::string& options = "nosuid") {
  CORVID_TRY(sys::MkdirAll(dir, 0700));
  return Mount::OfType("fuse.bindfs", source, dir, options);
}

// MountBindfs, but started on behalf of the user uid, as a daemon of hers
// would be where /etc/fuse.conf allows user_allow_other: its real user is
// uid, which libfuse records as the mount's "user_id=", and its effective
// one root, so the kernel lets it mount (and it reads the source as root);
// with allow_other, so that root may enter. Whether the kernel recorded
// uid is for the caller to check (FuseStarterOf). Needs root, setpriv,
// bindfs and /dev/fuse.
inline Result<Mount> MountBindfsStartedBy(uid_t uid, const std::string& source, const std::string& dir,
                                          const std::string& options = "nosuid") {
  CORVID_TRY(sys::MkdirAll(dir, 0700));
  CORVID_ASSIGN_OR_RETURN(std::string bindfs, sys::LookPath("bindfs"));
  const std::string id = std::to_string(uid);
  return Mount::MadeBy("setpriv",
                       {"--ruid", id, "--rgid", id, "--euid", "0", "--egid", "0", "--clear-groups", "--", bindfs, "-o",
                        options + ",allow_other", source, dir},
                       dir);
}

// mergerfs (FUSE) pooling the one folder branch on dir (made where
// missing), started by root: it finds every name from the branch's path
// and shows owners and modes as they are there; what root makes there is
// root's. Needs root, mergerfs and /dev/fuse.
inline Result<Mount> MountMergerfs(const std::string& branch, const std::string& dir) {
  CORVID_TRY(sys::MkdirAll(dir, 0700));
  return Mount::MadeBy("mergerfs", {branch, dir}, dir);
}

// How sshfs logs in to an OpenSSH server on 127.0.0.1: as user, with the
// private key in key_file, taking whatever host key it shows.
struct SshLogin {
  std::string user;
  int port = 0;
  std::string key_file;
};

// sshfs (FUSE) showing the server's folder remote on dir (made where
// missing), started by root: it finds every name by path on the server and
// shows the server's owners as they are (no idmap), so logged in as root a
// folder of uid 1001's there shows uid 1001, and what root makes there is
// root's. Its daemon is a child of this process (see Mount::ServedBy).
// Needs root, sshfs, /dev/fuse and the server.
inline Result<Mount> MountSshfs(const SshLogin& login, const std::string& remote, const std::string& dir) {
  CORVID_TRY(sys::MkdirAll(dir, 0700));
  return Mount::ServedBy("sshfs",
                         {"-f", "-F", "/dev/null", "-o",
                          Sprintf("IdentityFile=%s,port=%d,StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,"
                                  "BatchMode=yes",
                                  login.key_file, login.port),
                          login.user + "@127.0.0.1:" + remote, dir},
                         dir);
}

// The user who started the FUSE daemon of the mount at dir, as the kernel
// recorded it ("user_id=" among its options); nullopt for no FUSE mount
// there or none shown.
inline std::optional<uid_t> FuseStarterOf(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const sys::File opened(fd, dir);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  const std::optional<sys::MountInfo> mount = sys::MountOf(fd, st.st_dev);
  if (!mount || !sys::IsFuseType(mount->type)) return std::nullopt;
  return sys::FuseDaemonUser(*mount);
}

// While it lives, the file system mounted at dir is judged as the kernel's
// NFS client is: it does not resolve by path (sys::MountResolvingByPath),
// so a FUSE view there stands in for NFS or SMB.
class JudgedNotByPath {
 public:
  explicit JudgedNotByPath(const std::string& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
      dev_ = st.st_dev;
      sys::SetResolvesByPathForTesting(*dev_, false);
    }
  }
  ~JudgedNotByPath() {
    if (dev_) sys::SetResolvesByPathForTesting(*dev_, std::nullopt);
  }
  JudgedNotByPath(const JudgedNotByPath&) = delete;
  JudgedNotByPath& operator=(const JudgedNotByPath&) = delete;
  bool ok() const { return dev_.has_value(); }

 private:
  std::optional<dev_t> dev_;
};

// Some block device node of this machine (attached or not), for tests that
// only need the node to exist; nullopt when there is none.
inline std::optional<std::string> AnyBlockDeviceNode() {
  for (const char* p : {"/dev/loop0", "/dev/loop1", "/dev/vda", "/dev/sda", "/dev/nvme0n1", "/dev/xvda"}) {
    struct stat st {};
    if (::stat(p, &st) == 0 && S_ISBLK(st.st_mode)) return std::string(p);
  }
  return std::nullopt;
}

}  // namespace corvid::testkit
