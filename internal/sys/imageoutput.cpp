#include "sys/imageoutput.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>
#include <vector>

#include "base/format.h"
#include "sys/dirwalk.h"
#include "sys/overwrite.h"
#include "sys/syserr.h"

namespace corvid::sys {
namespace {

// The process's file-creation mask, read without changing it (umask(2)
// cannot be read without setting it, which would race with other threads
// creating files). Unknown: everything but the owner's bits masked.
mode_t creationMask() {
  auto status = ReadFile("/proc/self/status");
  if (!status) return 077;
  const size_t at = status->find("\nUmask:");
  if (at == std::string::npos) return 077;
  char* end = nullptr;
  const unsigned long mask = std::strtoul(status->c_str() + at + 7, &end, 8);
  return end == status->c_str() + at + 7 ? 077 : static_cast<mode_t>(mask & 0777);
}

// The kernel's own file systems: their files are settings and counters.
bool onKernelFs(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case SECURITYFS_MAGIC:
    case TRACEFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case BPF_FS_MAGIC:
    case EFIVARFS_MAGIC:
    case PSTOREFS_MAGIC:
      return true;
    default:
      return false;
  }
}

const char* kindName(mode_t m) {
  if (S_ISDIR(m)) return "a folder";
  if (S_ISFIFO(m)) return "a FIFO";
  if (S_ISSOCK(m)) return "a socket";
  return "no file";
}

Unexpected notFileOrDevice(const std::string& path, mode_t m) {
  return Unexpected(Errorf("%s is %s: %w", path, kindName(m), ErrNotFileOrDevice));
}

bool cannotMakeFileThere(int err) { return err == EACCES || err == EPERM || err == EROFS; }
bool noRoom(int err) { return err == ENOSPC || err == EDQUOT; }

// The kernel's protected_fifos and protected_regular rules (at their
// stricter level): in a sticky folder that everyone or its group may write,
// a FIFO or a file that is neither ours nor the folder owner's was put
// there by another user, who would read or change what we write into it.
bool othersObjectInSharedFolder(const struct stat& dir, const struct stat& st) {
  const bool shared = (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  return shared && st.st_uid != ::geteuid() && st.st_uid != dir.st_uid;
}

// Opens what was looked at as st, with the given flags: a name in a folder
// (never following a link there), or a descriptor's object again. No open
// waits: a FIFO swapped in at the name after the look would hold it (a job
// of the agent holds the vault's lock meanwhile, and nothing would end the
// wait), so every open is made without waiting and the descriptor is
// blocking again once it is known to be what st described.
using Opener = std::function<Result<File>(int flags)>;

// The object is still what st described (nothing swapped in between).
Result<File> checkedSame(int fd, int flags, const struct stat& st, const std::string& shown) {
  if (fd < 0) return Sys("open", shown, errno);
  File f(fd, shown);
  struct stat now {};
  if (::fstat(f.fd(), &now) != 0) return Sys("stat", shown, errno);
  if (!SameFile(now, st)) return Sys("open", shown, EAGAIN);
  if ((flags & O_PATH) == 0) {
    const int fl = ::fcntl(f.fd(), F_GETFL);
    if (fl < 0 || ::fcntl(f.fd(), F_SETFL, fl & ~O_NONBLOCK) != 0) return Sys("fcntl", shown, errno);
  }
  return f;
}

Opener nameIn(int dir, const std::string& name, const struct stat& st, const std::string& shown) {
  return [dir, name, st, shown](int flags) -> Result<File> {
    int fd;
    do {
      fd = ::openat(dir, name.c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno == ENXIO) {
      // A FIFO that nobody reads, or a device without its hardware: a file
      // never says so, so something else stood at the name for a moment,
      // and so does whatever stands there now if it is not what was seen.
      const int err = errno;
      struct stat now {};
      if (S_ISREG(st.st_mode) ||
          (::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && !SameFile(now, st))) {
        return Sys("open", shown, EAGAIN);
      }
      errno = err;
    }
    return checkedSame(fd, flags, st, shown);
  };
}

// Through /proc/self/fd of an O_PATH descriptor: the object it holds.
Opener reopened(const File& object, const struct stat& st, const std::string& shown) {
  const std::string self = "/proc/self/fd/" + std::to_string(object.fd());
  return [self, st, shown](int flags) {
    int fd;
    do {
      fd = ::open(self.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return checkedSame(fd, flags, st, shown);
  };
}

// A device opened for writing: a block device exclusively, so that one in
// use (mounted) is refused rather than overwritten under its file system.
Result<File> openDevice(const Opener& open, const struct stat& st, const std::string& shown,
                        std::optional<uint64_t>& size) {
  CORVID_ASSIGN_OR_RETURN(File f, open(O_WRONLY | (S_ISBLK(st.st_mode) ? O_EXCL : 0)));
  if (S_ISBLK(st.st_mode)) {
    uint64_t bytes = 0;
    if (::ioctl(f.fd(), BLKGETSIZE64, &bytes) != 0) return Sys("ioctl BLKGETSIZE64", shown, errno);
    size = bytes;
  }
  return f;
}

// Our own descriptor that name (in /proc/self/fd or /dev/fd) is, when it
// is open for writing and holds what st describes.
std::optional<int> ownWriter(const std::string& name, bool in_fd_folder, const struct stat& st) {
  if (!in_fd_folder || name.find_first_not_of("0123456789") != std::string::npos || name.size() >= 10) {
    return std::nullopt;
  }
  const int own = std::atoi(name.c_str());
  struct stat mine {};
  const int flags = ::fcntl(own, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY || ::fstat(own, &mine) != 0 || !SameFile(mine, st)) {
    return std::nullopt;
  }
  return own;
}

// A file written over in place loses its set-user-ID bit, and its
// set-group-ID bit where its group may run it, before the first byte of
// the image, as the kernel takes them from a file that anyone without
// CAP_FSETID writes: root keeps them by that right, and an image is no
// program to run with its owner's rights. A writer who may not change the
// mode (not the owner) is one the kernel takes them from itself.
Result<void> dropSetIdBits(const File& f, const struct stat& st, const std::string& shown) {
  const mode_t mode = st.st_mode & 07777;
  const mode_t kept = mode & ~(S_ISUID | ((mode & S_IXGRP) != 0 ? S_ISGID : 0));
  if (kept == mode) return {};
  if (::fchmod(f.fd(), kept) != 0 && errno != EPERM) return Sys("chmod", shown, errno);
  return {};
}

// One name in a folder: no separator, not "." or "..".
Result<void> checkName(std::string_view name, const std::string& shown) {
  CORVID_TRY(RefuseNulInPath("open", name));
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return Sys("open", shown, EINVAL);
  }
  return {};
}

}  // namespace

bool ProtectedSymlinkRule(const struct stat& holder, const struct stat& link) {
  const bool shared = (holder.st_mode & S_ISVTX) != 0 && (holder.st_mode & S_IWOTH) != 0;
  return !shared || link.st_uid == ::geteuid() || link.st_uid == holder.st_uid;
}

Result<File> OpenOutputFolder(std::string_view path, const OutputFolder& how) {
  CORVID_ASSIGN_OR_RETURN(File dir, OpenDirPath(path, DirWalk{.create_mode = how.create_mode,
                                                              .follow = ProtectedSymlinkRule,
                                                              .accept = how.accept,
                                                              .refused = &ErrLinkNotFollowed}));
  if (onKernelFs(dir.fd())) return Unexpected(Errorf("%s: %w", path, ErrKernelFile));
  return dir;
}

Result<ImageOutput> ImageOutput::OpenNamed(std::string_view path, const Request& req) {
  CORVID_TRY(RefuseNulInPath("open", path));
  ImageOutput out;
  out.path_ = std::string(path);
  out.mode_ = req.mode;
  if (req.ctx != nullptr) out.ctx_ = *req.ctx;
  out.waiting_for_reader_ = req.waiting_for_reader;
  out.size_ = req.size;
  CORVID_ASSIGN_OR_RETURN(
      LastName last, WalkToLastName(path, DirWalk{.follow = ProtectedSymlinkRule, .refused = &ErrLinkNotFollowed}));
  if (last.name.empty()) return notFileOrDevice(out.path_, S_IFDIR);
  out.target_ = last.place == "/" ? "/" + last.name : last.place + "/" + last.name;
  if (req.accept) CORVID_TRY(req.accept(out.target_));
  if (last.object) {
    CORVID_TRY(out.openObject(std::move(*last.object), last.name, BaseName(last.place) == "fd"));
    return out;
  }
  // Nothing is made or written in another user's folder where the mount
  // finds every name by path.
  CORVID_TRY(RefuseOthersFolderByPath(last.dir.fd(), last.place));
  CORVID_TRY(out.openExisting(last.dir, last.name, false));
  return out;
}

Result<ImageOutput> ImageOutput::OpenIn(const File& dir, const std::string& shown_dir, std::string_view name,
                                        const Request& req) {
  ImageOutput out;
  out.path_ = JoinPath(shown_dir, name);
  out.target_ = out.path_;
  out.mode_ = req.mode;
  out.size_ = req.size;
  CORVID_TRY(checkName(name, out.path_));
  if (onKernelFs(dir.fd())) return Unexpected(Errorf("%s: %w", out.path_, ErrKernelFile));
  CORVID_TRY(out.openExisting(dir, std::string(name), true));
  return out;
}

// What a link of the kernel's own led to (a descriptor of this or another
// process: /proc/self/fd/N, /dev/stdout). A pipe, a socket or a FIFO there
// is a stream, written from where it stands; a device is a device; a file
// is written in place.
Result<void> ImageOutput::openObject(File object, const std::string& name, bool in_fd_folder) {
  struct stat st {};
  if (::fstat(object.fd(), &st) != 0) return Sys("stat", path_, errno);
  if (S_ISDIR(st.st_mode)) return notFileOrDevice(path_, st.st_mode);
  if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)) {
    CORVID_ASSIGN_OR_RETURN(direct_, openDevice(reopened(object, st, path_), st, path_, device_size_));
    kind_ = Kind::kDevice;
    return {};
  }
  if (S_ISREG(st.st_mode)) {
    if (onKernelFs(object.fd())) return Unexpected(Errorf("%s: %w", path_, ErrKernelFile));
    return openFileObject(object, name, in_fd_folder, st);
  }
  // Our own descriptor (the shell's pipe on standard output): written
  // through itself, which a socket also allows.
  if (auto own = ownWriter(name, in_fd_folder, st)) {
    const int fd = ::fcntl(*own, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return Sys("dup", path_, errno);
    direct_ = File(fd, path_);
    kind_ = Kind::kStream;
    return {};
  }
  if (S_ISSOCK(st.st_mode)) return notFileOrDevice(path_, st.st_mode);  // a socket cannot be opened
  const Opener open = reopened(object, st, path_);
  if (S_ISFIFO(st.st_mode)) {
    CORVID_ASSIGN_OR_RETURN(direct_, openFifo(open));
  } else {
    CORVID_ASSIGN_OR_RETURN(direct_, open(O_WRONLY));
    CORVID_TRY(writeWithoutWaiting(direct_));
  }
  kind_ = Kind::kStream;
  return {};
}

// A file named through a descriptor (exec 3<>big.img; … /dev/fd/3, or
// /dev/stdout sent into a file) has no name here that a new file could
// take: it is written in place, from its start, and cut to the image on
// Commit, as its own name would be when created truncating. Opened anew,
// so that neither the descriptor's offset nor its appending counts, and
// its holder's offset stays. Where that is refused (a file not ours to
// open, handed to us open for writing), our own descriptor is taken: it
// shares its offset and flags with its holder, and is moved to the start
// and no longer appends.
Result<void> ImageOutput::openFileObject(const File& object, const std::string& name, bool in_fd_folder,
                                         const struct stat& st) {
  // Judged through a descriptor opened only for reading, where we may
  // read it: a refusal opens nothing for writing.
  std::optional<OverwriteNeed> need;
  bool judged = false;
  if (auto reading = reopened(object, st, path_)(O_RDONLY)) {
    CORVID_ASSIGN_OR_RETURN(need, judgeInPlace(reading->fd(), st, path_));
    judged = true;
  }
  auto f = reopened(object, st, path_)(O_WRONLY);
  if (!f) {
    const int err = ErrnoOf(f.error());
    const std::optional<int> own = err == EACCES || err == EPERM ? ownWriter(name, in_fd_folder, st) : std::nullopt;
    if (!own) return Unexpected(f.error());
    const int fd = ::fcntl(*own, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return Sys("dup", path_, errno);
    File shared(fd, path_);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ((flags & O_APPEND) != 0 && ::fcntl(fd, F_SETFL, flags & ~O_APPEND) != 0)) {
      return Sys("fcntl", path_, errno);
    }
    CORVID_TRY(shared.Seek(0, SEEK_SET));
    f = std::move(shared);
  }
  if (!judged) {
    CORVID_ASSIGN_OR_RETURN(need, judgeInPlace(f->fd(), st, path_));
  }
  if (need) {
    CORVID_ASSIGN_OR_RETURN(set_aside_, SetAside::Make(*f, *need, st, path_, ErrNoRoom));
  }
  CORVID_TRY(dropSetIdBits(*f, st, path_));
  direct_ = std::move(*f);
  kind_ = Kind::kInPlace;
  in_place_ = InPlace::kDescriptor;
  return {};
}

// What stands at name in dir: nothing, a file, a device, a FIFO, ... A
// name the program made gets a new file of our own wherever the rules
// above want one.
Result<void> ImageOutput::openExisting(const File& dir, const std::string& name, bool program_made) {
  // Something swapped at the name between the look and the open: once more.
  for (int attempt = 0;; ++attempt) {
    struct stat st {};
    Result<void> r;
    if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return Sys("stat", target_, errno);
      r = checkRoomForNew(dir.fd());
      if (r) r = stage(dir, name);
      if (r) kind_ = Kind::kNew;
    } else if (S_ISDIR(st.st_mode)) {
      return notFileOrDevice(path_, st.st_mode);
    } else if (S_ISREG(st.st_mode)) {
      r = openFile(dir, name, st, program_made);
    } else if (program_made) {
      // A link, a device node, a FIFO or a socket: replaced, never written
      // through.
      r = checkRoomForNew(dir.fd());
      if (r) r = stage(dir, name);
      if (r) kind_ = Kind::kNew;
    } else if (S_ISLNK(st.st_mode)) {
      r = Sys("open", target_, EAGAIN);  // put there after the walk followed it
    } else if (S_ISFIFO(st.st_mode)) {
      struct stat folder {};
      if (::fstat(dir.fd(), &folder) != 0) return Sys("stat", DirName(target_), errno);
      CORVID_TRY(refuseOthersObject(folder, st));
      auto f = openFifo(nameIn(dir.fd(), name, st, path_));
      if (f) {
        direct_ = std::move(*f);
        kind_ = Kind::kStream;
      } else {
        r = Unexpected(f.error());
      }
    } else if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)) {
      auto f = openDevice(nameIn(dir.fd(), name, st, path_), st, path_, device_size_);
      if (f) {
        direct_ = std::move(*f);
        kind_ = Kind::kDevice;
      } else {
        r = Unexpected(f.error());
      }
    } else {
      return notFileOrDevice(path_, st.st_mode);
    }
    if (r || ErrnoOf(r.error()) != EAGAIN || attempt >= 3) return r;
  }
}

// A regular file at name: replaced by a new file beside it where that can
// be, else written in place.
Result<void> ImageOutput::openFile(const File& dir, const std::string& name, const struct stat& st,
                                   bool program_made) {
  if (onKernelFs(dir.fd())) return Unexpected(Errorf("%s: %w", target_, ErrKernelFile));
  struct stat folder {};
  if (::fstat(dir.fd(), &folder) != 0) return Sys("stat", DirName(target_), errno);
  if (!program_made) CORVID_TRY(refuseOthersObject(folder, st));
  const bool mine = st.st_uid == ::geteuid();
  const bool overwrites = OverwritesInPlace(dir.fd());
  if (OthersMayWrite(folder) && (st.st_nlink > 1 || (program_made && !mine))) {
    // Maybe put there by someone who may write the folder: a hard link to
    // a file elsewhere (which the kernel's protected_hardlinks would have
    // refused them) is not written through, and a file of theirs where the
    // program chose the name is not taken over. A new file, which keeps
    // the old one's owner, group and mode only where that is the folder's
    // owner (who may write there anyway) and not us: our own file with
    // another name there may be a link to any file of ours (a set-user-ID
    // program, a file of a private group), so ours is a plain new file.
    CORVID_TRY(checkRoomForNew(dir.fd()));
    CORVID_TRY(stage(dir, name));
    if (!mine && st.st_uid == folder.st_uid) CORVID_TRY(keepOwner(st, false));
    kind_ = Kind::kReplace;
    return {};
  }
  if (st.st_nlink > 1) return inPlace(dir, name, st, InPlace::kHardLinks);
  // Where a second copy cannot fit, the file is written over. Only where
  // the file system writes a file's blocks over in place: elsewhere writing
  // over frees nothing first, and the image's size says nothing of the room
  // it takes.
  if (size_ && overwrites) {
    if (auto room = RoomToWrite(dir.fd()); room && *room < *size_) return inPlace(dir, name, st, InPlace::kNoRoom);
  }
  auto staged = stage(dir, name);
  if (!staged) {
    const int err = ErrnoOf(staged.error());
    if (cannotMakeFileThere(err)) return inPlace(dir, name, st, InPlace::kNoNewFile);
    if (noRoom(err) && overwrites) return inPlace(dir, name, st, InPlace::kNoRoom);
    if (noRoom(err)) return Unexpected(noRoomForReplacement(dir.fd(), staged.error()));
    return staged;
  }
  if (auto kept = keepOwner(st, true); !kept) {
    staged_.reset();
    return inPlace(dir, name, st, InPlace::kOwner);
  }
  return {};
}

// The staged file takes the old file's owner and group (before anything
// is written into it, its mode on Commit). must: a file that cannot have
// them is an error; else it stays our own.
Result<void> ImageOutput::keepOwner(const struct stat& st, bool must) {
  if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) {
    if (::fchown(staged_->file().fd(), st.st_uid, st.st_gid) != 0) {
      if (must) return Sys("chown", target_, errno);
      return {};
    }
  }
  old_ = st;
  kind_ = Kind::kReplace;
  return {};
}

// At a path the operator named: refused where the kernel's protected_fifos
// or protected_regular would have refused the open.
Result<void> ImageOutput::refuseOthersObject(const struct stat& folder, const struct stat& st) const {
  if (!othersObjectInSharedFolder(folder, st)) return {};
  return Unexpected(Errorf("%s is %s of user %d, %w", target_, S_ISFIFO(st.st_mode) ? "a FIFO" : "a file",
                           st.st_uid, ErrOthersObject));
}

// A replacement that ran out of room: the new file goes, the old one stays.
Error ImageOutput::noRoomForReplacement(int fd, const Error& err) const {
  if (!OverwritesInPlace(fd)) {
    return Errorf("%s: the image does not fit on this file system (written as a new file, beside the old one until "
                  "it is whole), the old file stays as it was: %w",
                  target_, err);
  }
  return Errorf("%s: the new image does not fit beside the old one (two copies do not fit), the old one stays: %w",
                target_, err);
}

// A FIFO (or a pipe) opened for writing. One that no process reads yet is
// waited for only with the console's context, as a plain open would wait:
// until a reader comes, or until the context is done. Nothing can end an
// open that blocks but a reader, which we may not be allowed to be (a FIFO
// we may only write), so the wait is one non-blocking open after another,
// with short pauses that the context's end cuts short. Each goes through
// /proc/self/fd of an O_PATH descriptor of the FIFO that was checked, so
// they meet that FIFO whatever stands at the name meanwhile.
Result<File> ImageOutput::openFifo(const Opener& open) {
  auto f = open(O_WRONLY);
  if (!f && ErrnoOf(f.error()) == ENXIO) {
    if (!ctx_) return Unexpected(Errorf("%s: %w", path_, ErrNoReader));
    CORVID_ASSIGN_OR_RETURN(File fifo, open(O_PATH));
    struct stat st {};
    if (::fstat(fifo.fd(), &st) != 0) return Sys("stat", path_, errno);
    if (waiting_for_reader_) waiting_for_reader_();
    const Opener again = reopened(fifo, st, path_);
    // A reader that opens while we pause waits for us (a blocking open),
    // so a pause costs it at most its length.
    constexpr Clock::duration kLongestPause = std::chrono::milliseconds(50);
    Clock::duration pause = std::chrono::milliseconds(1);
    for (;;) {
      CORVID_TRY(ctx_->Sleep(pause));
      f = again(O_WRONLY);
      if (f || ErrnoOf(f.error()) != ENXIO) break;
      pause = std::min<Clock::duration>(pause * 2, kLongestPause);
    }
  }
  if (!f) return f;
  CORVID_TRY(writeWithoutWaiting(*f));
  return f;
}

// A stream that we opened ourselves is our own open file description: with
// the console's context it may be non-blocking (a descriptor shared with
// the shell may not), so a write takes what fits at once and only a full
// one waits, on the output and the context together (WriteToStream).
Result<void> ImageOutput::writeWithoutWaiting(const File& f) const {
  if (!ctx_) return {};
  const int flags = ::fcntl(f.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(f.fd(), F_SETFL, flags | O_NONBLOCK) != 0) return Sys("fcntl", path_, errno);
  return {};
}

Result<void> ImageOutput::stage(const File& dir, const std::string& name) {
  CORVID_ASSIGN_OR_RETURN(StagedFile f, StagedFile::In(dir, DirName(target_), name));
  const int keep = ::fcntl(dir.fd(), F_DUPFD_CLOEXEC, 0);
  if (keep < 0) return Sys("dup", DirName(target_), errno);
  folder_ = File(keep, DirName(target_));
  staged_.emplace(std::move(f));
  name_ = name;
  return {};
}

Result<void> ImageOutput::inPlace(const File& dir, const std::string& name, const struct stat& st, InPlace why) {
  const Opener open = nameIn(dir.fd(), name, st, target_);
  // Judged through a descriptor opened only for reading (the block map
  // needs no more), so that a refusal opens nothing for writing: no
  // watcher sees a write, no lease or oplock is broken. One we may only
  // write is judged once it is open for writing.
  std::optional<OverwriteNeed> need;
  bool judged = false;
  if (auto reading = open(O_RDONLY)) {
    CORVID_ASSIGN_OR_RETURN(need, judgeInPlace(reading->fd(), st, target_));
    judged = true;
  } else if (const int err = ErrnoOf(reading.error()); err != EACCES && err != EPERM) {
    return Unexpected(reading.error());
  }
  CORVID_ASSIGN_OR_RETURN(File f, open(O_WRONLY));
  if (!judged) {
    CORVID_ASSIGN_OR_RETURN(need, judgeInPlace(f.fd(), st, target_));
  }
  if (need) {
    CORVID_ASSIGN_OR_RETURN(set_aside_, SetAside::Make(f, *need, st, target_, ErrNoRoom));
  }
  CORVID_TRY(dropSetIdBits(f, st, target_));
  direct_ = std::move(f);
  kind_ = Kind::kInPlace;
  in_place_ = why;
  return {};
}

// An image of known size must fit where it is written, rather than leave
// a file cut short by a write that runs out of room. A new file needs the
// free space, and is judged only where the file system writes a file's
// blocks over in place: elsewhere compression and shared extents make the
// raw size meaningless, and a new file that runs out of room goes,
// leaving what was there. The free space is what this writer may fill
// (RoomToWrite).
Result<void> ImageOutput::checkRoomForNew(int dir_fd) const {
  if (!size_ || !OverwritesInPlace(dir_fd)) return {};
  // What this writer may fill; where that is unknown, nothing is refused.
  const Result<uint64_t> free_bytes = RoomToWrite(dir_fd);
  if (!free_bytes || *size_ <= *free_bytes) return {};
  return Unexpected(
      Errorf("%s: the image has %d bytes, there is room for %d: %w", target_, *size_, *free_bytes, ErrNoRoom));
}

// A file written over in place (fd: open for reading at least; old: what
// it was), before anything is written. Where the file system writes over
// in place, what the image takes beyond the old file's own blocks below
// its end (JudgeOverwrite), and what is to be set aside for it. Elsewhere
// writing over it frees nothing first: the free space alone, unless it
// holds nothing to lose.
Result<std::optional<OverwriteNeed>> ImageOutput::judgeInPlace(int fd, const struct stat& old,
                                                               const std::string& shown) const {
  if (!size_) return std::optional<OverwriteNeed>();
  if (OverwritesInPlace(fd)) {
    std::optional<OverwriteNeed> need = JudgeOverwrite(fd, old, *size_);
    if (need && !need->fits()) return Unexpected(need->Refusal(shown, ErrNoRoom));
    return need;
  }
  if (old.st_size == 0) return std::optional<OverwriteNeed>();
  const Result<uint64_t> free_bytes = RoomToWrite(fd);
  if (!free_bytes || *size_ <= *free_bytes) return std::optional<OverwriteNeed>();
  return Unexpected(Errorf("%s: the image has %d bytes, there is room for %d (it must be written in place, and "
                           "writing over a file on this file system frees nothing first), the old file stays as it "
                           "was: %w",
                           shown, *size_, *free_bytes, ErrNoRoom));
}

// Held around each write into a file and its commit: what the process's
// end undoes (a named temporary, room set aside) is never undone in the
// middle of one, and once it was, nothing more is written.
Result<UndoAtEnd::Held> ImageOutput::holdAgainstEnd() const {
  if (staged_) return staged_->Hold();
  if (kind_ == Kind::kInPlace) return set_aside_.Hold();
  return UndoAtEnd::Held();
}

Result<void> ImageOutput::Write(std::string_view data) {
  if (committed_) return Unexpected(ErrFileClosed);
  if (kind_ == Kind::kStream) return writeStream(data);
  CORVID_ASSIGN_OR_RETURN(UndoAtEnd::Held held, holdAgainstEnd());
  auto r = file().Write(data);
  if (!r && kind_ == Kind::kReplace && noRoom(ErrnoOf(r.error()))) {
    return Unexpected(noRoomForReplacement(folder_.fd(), r.error()));
  }
  return r;
}

// A stream's reader may stop reading, or never read: with the console's
// context, a write ends when the context is done, also one that waits for
// the reader. The descriptor may be the shell's (standard output).
Result<void> ImageOutput::writeStream(std::string_view data) {
  return WriteToStream(direct_.fd(), data, ctx_ ? &*ctx_ : nullptr, path_);
}

Result<void> ImageOutput::Commit() {
  if (committed_) return Unexpected(ErrFileClosed);
  switch (kind_) {
    case Kind::kDevice:
    case Kind::kStream: {
      committed_ = true;
      // Success only once every byte reached the device or file; a pipe,
      // a socket or a device that keeps nothing (/dev/null) has nothing to
      // flush.
      if (auto synced = direct_.Sync(); !synced && ErrnoOf(synced.error()) != EINVAL &&
                                        ErrnoOf(synced.error()) != EROFS) {
        (void)direct_.Close();
        return synced;
      }
      return direct_.Close();
    }
    case Kind::kInPlace: {
      committed_ = true;
      {
        CORVID_ASSIGN_OR_RETURN(UndoAtEnd::Held held, holdAgainstEnd());
        CORVID_ASSIGN_OR_RETURN(uint64_t end, direct_.Seek(0, SEEK_CUR));
        if (::ftruncate(direct_.fd(), static_cast<off_t>(end)) != 0) return Sys("truncate", target_, errno);
        CORVID_TRY(direct_.Sync());
      }
      set_aside_.Keep();
      return direct_.Close();
    }
    case Kind::kNew:
    case Kind::kReplace: {
      const bool keeps_old = old_.has_value();
      // Never a set-user-ID, set-group-ID or sticky bit of the old file's
      // (the kernel drops them where another writes a file or it changes
      // hands).
      CORVID_TRY(staged_->file().Chmod(keeps_old ? (old_->st_mode & 0777) : (mode_ & ~creationMask())));
      if (!keeps_old) {
        auto linked = staged_->Link(name_);
        if (linked || !linked.error().Is(ErrExist)) {
          committed_ = static_cast<bool>(linked);
          return linked;
        }
        // Something at the name (made meanwhile, or put there by someone
        // else): replaced as any existing file.
      }
      // A file system may find out only now that the data has no room
      // (delayed allocation, compression).
      if (auto synced = staged_->file().Sync(); !synced) {
        if (noRoom(ErrnoOf(synced.error()))) return Unexpected(noRoomForReplacement(folder_.fd(), synced.error()));
        return synced;
      }
      committed_ = true;
      CORVID_TRY(staged_->Replace(name_));
      // The rename is done; a failed folder flush only weakens durability.
      (void)folder_.Sync();
      return {};
    }
  }
  return {};
}

}  // namespace corvid::sys
