// New files that get their names only once whole, the sweep of what killed
// writers left, and the outputs of image restores.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "base/format.h"
#include "base/random.h"
#include "sys/files.h"

namespace corvid::sys {
namespace {

std::atomic<bool> unnamed_allowed{true};
std::function<void(const std::string&)> temp_created_for_testing;

Unexpected Sys(std::string_view op, std::string_view path, int err) {
  return Unexpected(SysError(op, path, err));
}

// O_TMPFILE in dir; nullopt where the file system (or the kernel) has no
// unnamed files.
Result<std::optional<File>> openUnnamed(const std::string& dir) {
  if (!unnamed_allowed.load()) return std::optional<File>();
  CORVID_TRY(RefuseNulInPath("open", dir));
  for (;;) {
    const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return std::optional<File>(File(fd, dir));
    const int e = errno;
    if (e == EINTR) continue;
    // EISDIR: a kernel without O_TMPFILE takes it for O_DIRECTORY.
    if (e == EOPNOTSUPP || e == EISDIR || e == EINVAL) return std::optional<File>();
    return Sys("open", dir, e);
  }
}

// The advisory lock that tells live writers' files from dead ones': 0 when
// taken, EWOULDBLOCK while another holds it, else why the file system
// gives none.
int lockNow(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// A named temporary file of ours: created exclusively, locked, and still
// the one at its name (a sweep that took it before our lock removed it).
Result<std::pair<File, std::string>> createNamed(const StagedFile::TempNamer& namer) {
  for (int attempt = 0;; ++attempt) {
    CORVID_ASSIGN_OR_RETURN(std::string name, namer());
    auto f = File::OpenFile(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!f) {
      if (f.error().Is(ErrExist) && attempt < 100) continue;
      return Unexpected(f.error());
    }
    if (temp_created_for_testing) temp_created_for_testing(name);
    // A file system without locks leaves it unlocked, as it leaves every
    // file there.
    const int locked = lockNow(f->fd());
    struct stat mine {}, there {};
    const bool still_ours = ::fstat(f->fd(), &mine) == 0 && ::lstat(name.c_str(), &there) == 0 &&
                            mine.st_ino == there.st_ino && mine.st_dev == there.st_dev;
    if (locked != EWOULDBLOCK && still_ours) return std::make_pair(std::move(*f), std::move(name));
    // A sweep held it at that moment: it may have removed it already,
    // else it goes now rather than waiting for a later sweep.
    if (still_ours) ::unlink(name.c_str());
    if (attempt >= 100) return Sys("flock", name, EWOULDBLOCK);
  }
}

// Links an open unnamed file in under target; never follows a link there.
int linkFd(int fd, const std::string& target) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  const int e = errno;
  // Without /proc: the same through the descriptor (needs the right to
  // reach files by handle).
  if (e == ENOENT && ::access("/proc/self/fd", F_OK) != 0) {
    if (::linkat(fd, "", AT_FDCWD, target.c_str(), AT_EMPTY_PATH) == 0) return 0;
    return errno;
  }
  return e;
}

bool isEarlier(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

}  // namespace

void SetUnnamedFilesForTesting(bool allowed) { unnamed_allowed.store(allowed); }
void SetTempCreatedForTesting(std::function<void(const std::string& path)> seam) {
  temp_created_for_testing = std::move(seam);
}

StagedFile::TempNamer StagedFile::Pattern(std::string dir, std::string prefix, std::string suffix) {
  return [dir = std::move(dir), prefix = std::move(prefix), suffix = std::move(suffix)]() -> Result<std::string> {
    uint64_t v = 0;
    CORVID_TRY(base::RandomBytes(&v, sizeof v));
    return JoinPath(dir, prefix + std::to_string(v) + suffix);
  };
}

Result<StagedFile> StagedFile::Create(const std::string& dir, TempNamer namer) {
  CORVID_ASSIGN_OR_RETURN(std::optional<File> unnamed, openUnnamed(dir));
  if (unnamed) {
    // Locked too: the temporary name it may get for a rename is then
    // never swept while we live.
    (void)lockNow(unnamed->fd());
    return StagedFile(std::move(*unnamed), "", std::move(namer));
  }
  CORVID_ASSIGN_OR_RETURN(auto named, createNamed(namer));
  return StagedFile(std::move(named.first), std::move(named.second), std::move(namer));
}

Result<StagedFile> StagedFile::Beside(const std::string& target, std::string prefix) {
  const std::string dir = DirName(target);
  if (prefix.empty()) prefix = "." + BaseName(target) + "-";
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // A folder that cannot be swept is no reason to fail.
  (void)SweepStaleTemps(dir, [&](std::string_view name) { return MatchesTempPattern(name, prefix, ".tmp"); }, now);
  return Create(dir, Pattern(dir, prefix, ".tmp"));
}

StagedFile::StagedFile(StagedFile&& o) noexcept
    : file_(std::move(o.file_)), temp_(std::move(o.temp_)), namer_(std::move(o.namer_)), done_(o.done_) {
  o.temp_.clear();
  o.done_ = true;
}

StagedFile::~StagedFile() {
  if (done_) return;
  // Removed while still locked, so no sweep takes a name that is reused.
  if (!temp_.empty()) ::unlink(temp_.c_str());
  (void)file_.Close();
}

Result<void> StagedFile::name() {
  for (int attempt = 0;; ++attempt) {
    CORVID_ASSIGN_OR_RETURN(std::string tmp, namer_());
    const int e = linkFd(file_.fd(), tmp);
    if (e == 0) {
      temp_ = std::move(tmp);
      return {};
    }
    if (e != EEXIST || attempt >= 100) return Sys("link", tmp, e);
  }
}

Result<void> StagedFile::Link(const std::string& target) {
  if (done_) return Unexpected(ErrFileClosed);
  CORVID_TRY(RefuseNulInPath("link", target));
  if (temp_.empty()) {
    if (const int e = linkFd(file_.fd(), target); e != 0) return Sys("link", target, e);
  } else {
    // link(2) never follows a link at its target and fails for anything
    // already there, so exactly one of racing creators wins.
    if (::link(temp_.c_str(), target.c_str()) != 0) return Sys("link", target, errno);
    ::unlink(temp_.c_str());
    temp_.clear();
  }
  done_ = true;
  return file_.Close();
}

Result<void> StagedFile::Replace(const std::string& target) {
  if (done_) return Unexpected(ErrFileClosed);
  CORVID_TRY(RefuseNulInPath("rename", target));
  if (temp_.empty()) CORVID_TRY(name());
  // Renamed while still open and locked, so that no sweep takes it first;
  // callers flush a file that replaces another before, so the close has
  // nothing left to report.
  if (::rename(temp_.c_str(), target.c_str()) != 0) {
    const int e = errno;
    ::unlink(temp_.c_str());
    done_ = true;
    (void)file_.Close();
    return Sys("rename", temp_ + " " + target, e);
  }
  temp_.clear();
  done_ = true;
  return file_.Close();
}

bool MatchesTempPattern(std::string_view name, std::string_view prefix, std::string_view suffix) {
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
    return false;
  }
  const std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  return digits.find_first_not_of("0123456789") == std::string_view::npos;
}

Result<int64_t> SweepStaleTemps(const std::string& dir, const std::function<bool(std::string_view)>& is_temp,
                                const struct timespec& cutoff) {
  CORVID_TRY(RefuseNulInPath("open", dir));
  // Names only: a chunk folder holds many files and none of them but the
  // temporaries is examined (a stat of each would read every inode).
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return 0;
    return Sys("open", dir, errno);
  }
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int e = errno;
    ::close(fd);
    return Sys("fdopendir", dir, e);
  }
  std::vector<std::string> candidates;
  while (const struct dirent* ent = ::readdir(d)) {
    if (ent->d_type != DT_UNKNOWN && ent->d_type != DT_REG) continue;
    if (is_temp(ent->d_name)) candidates.emplace_back(ent->d_name);
  }
  ::closedir(d);

  const uid_t me = ::geteuid();
  int64_t removed = 0;
  for (const std::string& name : candidates) {
    const std::string path = JoinPath(dir, name);
    auto f = File::OpenFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!f) continue;
    struct stat held {};
    // Another user's file only looks like ours: never touched.
    if (::fstat(f->fd(), &held) != 0 || !S_ISREG(held.st_mode) || held.st_uid != me ||
        !isEarlier(held.st_mtim, cutoff)) {
      continue;
    }
    if (lockNow(f->fd()) != 0) continue;  // a live writer's, or no telling
    // Still the file examined (not a new one under a reused name).
    struct stat there {};
    if (::lstat(path.c_str(), &there) != 0 || held.st_ino != there.st_ino || held.st_dev != there.st_dev) continue;
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

// ---- outputs of image restores ----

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

// path with every symbolic link on the way resolved, the last one too: an
// absolute path of what it names, which may not exist yet (a new file, or
// a link to a file still to be made). Its folder must exist.
Result<std::string> followLinks(const std::string& path) {
  std::string p = path;
  for (int hop = 0; hop <= 40; ++hop) {
    const size_t slash = p.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
    const std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
    char buf[PATH_MAX];
    if (::realpath(dir.c_str(), buf) == nullptr) return Sys("open", dir, errno);
    const std::string real = buf;
    if (base.empty() || base == "." || base == "..") return JoinPath(real, base);
    p = real == "/" ? "/" + base : real + "/" + base;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) return p;
      return Sys("stat", p, errno);
    }
    if (!S_ISLNK(st.st_mode)) return p;
    char text[PATH_MAX];
    const ssize_t n = ::readlink(p.c_str(), text, sizeof text - 1);
    if (n < 0) return Sys("readlink", p, errno);
    const std::string to(text, static_cast<size_t>(n));
    p = to.starts_with('/') ? to : real + "/" + to;
  }
  return Sys("open", path, ELOOP);
}

const char* kindName(mode_t m) {
  if (S_ISDIR(m)) return "a folder";
  if (S_ISFIFO(m)) return "a FIFO";
  if (S_ISSOCK(m)) return "a socket";
  return "no file";
}

bool cannotMakeFileThere(const Error& e) {
  const int err = ErrnoOf(e);
  return err == EACCES || err == EPERM || err == EROFS;
}

}  // namespace

Result<AtomicFile> AtomicFile::Create(std::string_view path, mode_t mode) {
  CORVID_TRY(RefuseNulInPath("open", path));
  AtomicFile out;
  out.path_ = std::string(path);
  out.mode_ = mode;
  CORVID_ASSIGN_OR_RETURN(out.target_, followLinks(out.path_));
  const std::string& target = out.target_;
  struct stat st {};
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return Sys("stat", target, errno);

  if (exists && (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode))) {
    // Exclusive for a block device: one in use (mounted) is refused
    // rather than overwritten under its file system.
    const int excl = S_ISBLK(st.st_mode) ? O_EXCL : 0;
    CORVID_ASSIGN_OR_RETURN(out.direct_, File::OpenFile(target, O_WRONLY | excl));
    if (S_ISBLK(st.st_mode)) {
      uint64_t size = 0;
      if (::ioctl(out.direct_.fd(), BLKGETSIZE64, &size) != 0) return Sys("ioctl BLKGETSIZE64", target, errno);
      out.device_size_ = size;
    }
    out.kind_ = Kind::kDevice;
    return out;
  }
  if (exists && !S_ISREG(st.st_mode)) {
    return Unexpected(Errorf("%s is %s: %w", out.path_, kindName(st.st_mode), ErrNotFileOrDevice));
  }

  auto staged = StagedFile::Beside(target);
  if (!exists) {
    if (!staged) return Unexpected(staged.error());
    out.staged_.emplace(std::move(*staged));
    out.kind_ = Kind::kNew;
    return out;
  }
  out.old_ = st;
  bool keeps_owner = static_cast<bool>(staged);
  if (staged && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
    keeps_owner = ::fchown(staged->file().fd(), st.st_uid, st.st_gid) == 0;
  }
  if (keeps_owner) {
    out.staged_.emplace(std::move(*staged));
    out.kind_ = Kind::kReplace;
    return out;
  }
  if (staged || cannotMakeFileThere(staged.error())) {
    // Written where it is, as far as the writer can.
    auto direct = File::OpenFile(target, O_WRONLY | O_NOFOLLOW);
    if (direct) {
      out.direct_ = std::move(*direct);
      out.kind_ = Kind::kInPlace;
      return out;
    }
    if (!staged) return Unexpected(direct.error());
  }
  if (!staged) return Unexpected(staged.error());
  return Sys("chown", target, EPERM);
}

Result<void> AtomicFile::Write(std::string_view data) {
  if (committed_) return Unexpected(ErrFileClosed);
  return file().Write(data);
}

Result<void> AtomicFile::Commit() {
  if (committed_) return Unexpected(ErrFileClosed);
  switch (kind_) {
    case Kind::kDevice: {
      committed_ = true;
      // Success only once every byte reached the device; a character
      // device that keeps nothing (/dev/null) has nothing to flush.
      if (auto synced = direct_.Sync(); !synced && ErrnoOf(synced.error()) != EINVAL) {
        (void)direct_.Close();
        return synced;
      }
      return direct_.Close();
    }
    case Kind::kInPlace: {
      committed_ = true;
      CORVID_ASSIGN_OR_RETURN(uint64_t end, direct_.Seek(0, SEEK_CUR));
      if (::ftruncate(direct_.fd(), static_cast<off_t>(end)) != 0) return Sys("truncate", target_, errno);
      CORVID_TRY(direct_.Sync());
      return direct_.Close();
    }
    case Kind::kNew: {
      CORVID_TRY(staged_->file().Chmod(mode_ & ~creationMask()));
      auto linked = staged_->Link(target_);
      if (linked || !linked.error().Is(ErrExist)) {
        committed_ = static_cast<bool>(linked);
        return linked;
      }
      // Made meanwhile by someone else: replaced as any existing file.
      CORVID_TRY(staged_->file().Sync());
      CORVID_TRY(staged_->Replace(target_));
      committed_ = true;
      (void)SyncDir(DirName(target_));
      return {};
    }
    case Kind::kReplace: {
      CORVID_TRY(staged_->file().Chmod(old_.st_mode & 07777));
      CORVID_TRY(staged_->file().Sync());
      committed_ = true;
      CORVID_TRY(staged_->Replace(target_));
      // The rename is done; a failed folder flush only weakens durability.
      (void)SyncDir(DirName(target_));
      return {};
    }
  }
  return {};
}

}  // namespace corvid::sys
