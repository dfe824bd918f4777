// New files that get their names only once whole, and the sweep of what
// killed writers left.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "base/format.h"
#include "base/random.h"
#include "sys/dirwalk.h"
#include "sys/files.h"
#include "sys/syserr.h"

namespace corvid::sys {
namespace {

std::atomic<bool> unnamed_allowed{true};
std::function<void(const std::string&)> temp_created_for_testing;

// name as messages show it: joined to the folder when given by folder.
std::string shownAt(const std::string& shown_dir, const std::string& name) {
  return shown_dir.empty() ? name : JoinPath(shown_dir, name);
}

// O_TMPFILE in the folder dir (relative to at); nullopt where the file
// system (or the kernel) has no unnamed files.
Result<std::optional<File>> openUnnamed(int at, const std::string& dir, const std::string& shown) {
  if (!unnamed_allowed.load()) return std::optional<File>();
  CORVID_TRY(RefuseNulInPath("open", dir));
  for (;;) {
    const int fd = ::openat(at, dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return std::optional<File>(File(fd, shown));
    const int e = errno;
    if (e == EINTR) continue;
    // EISDIR: a kernel without O_TMPFILE takes it for O_DIRECTORY.
    if (e == EOPNOTSUPP || e == EISDIR || e == EINVAL) return std::optional<File>();
    return Sys("open", shown, e);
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

// A named temporary file of ours in at: created exclusively, locked, and
// still the one at its name.
Result<std::pair<File, std::string>> createNamed(int at, const std::string& shown_dir,
                                                 const StagedFile::TempNamer& namer) {
  for (int attempt = 0;; ++attempt) {
    CORVID_ASSIGN_OR_RETURN(std::string name, namer());
    CORVID_TRY(RefuseNulInPath("open", name));
    const std::string shown = shownAt(shown_dir, name);
    const int fd = ::openat(at, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      const int e = errno;
      if ((e == EEXIST || e == EINTR) && attempt < 100) continue;
      return Sys("open", shown, e);
    }
    File f(fd, shown);
    if (temp_created_for_testing) temp_created_for_testing(shown);
    // A file system without locks leaves it unlocked, as it leaves every
    // file there.
    const int locked = lockNow(f.fd());
    struct stat mine {}, there {};
    const bool still_ours = ::fstat(f.fd(), &mine) == 0 &&
                            ::fstatat(at, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(mine, there);
    if (locked != EWOULDBLOCK && still_ours) return std::make_pair(std::move(f), std::move(name));
    // A sweep held it at that moment: it may have removed it already,
    // else it goes now rather than waiting for a later sweep.
    if (still_ours) ::unlinkat(at, name.c_str(), 0);
    if (attempt >= 100) return Sys("flock", shown, EWOULDBLOCK);
  }
}

// Links an open unnamed file in under target (in at); never follows a link
// there.
int linkFd(int fd, int at, const std::string& target) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, proc.c_str(), at, target.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  const int e = errno;
  // Without /proc: the same through the descriptor (needs the right to
  // reach files by handle).
  if (e == ENOENT && ::access("/proc/self/fd", F_OK) != 0) {
    if (::linkat(fd, "", at, target.c_str(), AT_EMPTY_PATH) == 0) return 0;
    return errno;
  }
  return e;
}

bool isEarlier(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// SweepStaleTemps in the open folder dir_fd.
Result<int64_t> sweepAt(int dir_fd, const std::string& shown, const std::function<bool(std::string_view)>& is_temp,
                        const struct timespec& cutoff) {
  // Names only: a chunk folder holds many files and none of them but the
  // temporaries is examined (a stat of each would read every inode).
  const int list_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return Sys("open", shown, errno);
  DIR* d = ::fdopendir(list_fd);
  if (d == nullptr) {
    const int e = errno;
    ::close(list_fd);
    return Sys("fdopendir", shown, e);
  }
  std::vector<std::string> candidates;
  while (const struct dirent* ent = ::readdir(d)) {
    if (ent->d_type != DT_UNKNOWN && ent->d_type != DT_REG) continue;
    if (is_temp(ent->d_name)) candidates.emplace_back(ent->d_name);
  }
  ::closedir(d);

  const uid_t me = ::geteuid();
  // A temporary that took the owner of the file it was to replace (an
  // image restored over another user's file) is ours too where nobody but
  // root and us may write the folder: no one else can have put it there.
  struct stat folder {};
  const bool only_ours = ::fstat(dir_fd, &folder) == 0 && !OthersMayWrite(folder);
  int64_t removed = 0;
  for (const std::string& name : candidates) {
    const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    File f(fd, name);
    struct stat held {};
    // Elsewhere another user's file only looks like ours: never touched.
    if (::fstat(f.fd(), &held) != 0 || !S_ISREG(held.st_mode) || (held.st_uid != me && !only_ours) ||
        !isEarlier(held.st_mtim, cutoff)) {
      continue;
    }
    if (lockNow(f.fd()) != 0) continue;  // a live writer's, or no telling
    // Still the file examined (not a new one under a reused name).
    struct stat there {};
    if (::fstatat(dir_fd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(held, there)) continue;
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0) ++removed;
  }
  return removed;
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
  CORVID_ASSIGN_OR_RETURN(std::optional<File> unnamed, openUnnamed(AT_FDCWD, dir, dir));
  if (unnamed) {
    // Locked too: the temporary name it may get for a rename is then
    // never swept while we live.
    (void)lockNow(unnamed->fd());
    return StagedFile(std::move(*unnamed), AT_FDCWD, "", "", std::move(namer));
  }
  CORVID_ASSIGN_OR_RETURN(auto named, createNamed(AT_FDCWD, "", namer));
  return StagedFile(std::move(named.first), AT_FDCWD, "", std::move(named.second), std::move(namer));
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

Result<StagedFile> StagedFile::In(const File& dir, const std::string& shown_dir, const std::string& name) {
  CORVID_TRY(RefuseNulInPath("open", name));
  const int at = ::fcntl(dir.fd(), F_DUPFD_CLOEXEC, 0);
  if (at < 0) return Sys("dup", shown_dir, errno);
  const std::string prefix = "." + name + "-";
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  (void)sweepAt(at, shown_dir, [&](std::string_view n) { return MatchesTempPattern(n, prefix, ".tmp"); }, now);
  TempNamer namer = Pattern("", prefix, ".tmp");
  const std::string shown = JoinPath(shown_dir, name);
  auto unnamed = openUnnamed(at, ".", shown);
  if (!unnamed) {
    ::close(at);
    return Unexpected(unnamed.error());
  }
  if (*unnamed) {
    (void)lockNow((*unnamed)->fd());
    return StagedFile(std::move(**unnamed), at, shown_dir, "", std::move(namer));
  }
  auto named = createNamed(at, shown_dir, namer);
  if (!named) {
    ::close(at);
    return Unexpected(named.error());
  }
  // Messages name the file to be, not its temporary.
  File f(named->first.Release(), shown);
  return StagedFile(std::move(f), at, shown_dir, std::move(named->second), std::move(namer));
}

StagedFile::StagedFile(StagedFile&& o) noexcept
    : file_(std::move(o.file_)),
      at_(o.at_),
      shown_dir_(std::move(o.shown_dir_)),
      temp_(std::move(o.temp_)),
      namer_(std::move(o.namer_)),
      done_(o.done_),
      undo_(std::move(o.undo_)) {
  o.at_ = AT_FDCWD;
  o.temp_.clear();
  o.done_ = true;
}

StagedFile::~StagedFile() {
  if (!done_) {
    // The temporary goes through its registered undo, which stays
    // registered until the removal is done: an end at once meanwhile (the
    // removal may wait on a share) waits for it instead of finding nothing
    // to undo. Once removed by the process's end, the name may be another
    // file's. Removed while still locked, so no sweep takes a name that is
    // reused.
    if (!undo_.UndoNow() && !temp_.empty()) ::unlinkat(at_, temp_.c_str(), 0);
    (void)file_.Close();
  } else {
    (void)undo_.Release();
  }
  if (at_ != AT_FDCWD) ::close(at_);
}

void StagedFile::registerTemp() {
  struct stat mine {};
  if (temp_.empty() || ::fstat(file_.fd(), &mine) != 0) return;
  // What the destructor does, with what it knows now (the folder stays
  // open until the token is released).
  undo_ = UndoAtEnd::Register([at = at_, temp = temp_, mine] {
    struct stat there {};
    if (::fstatat(at, temp.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(mine, there)) {
      ::unlinkat(at, temp.c_str(), 0);
    }
  });
}

Result<void> StagedFile::name() {
  for (int attempt = 0;; ++attempt) {
    CORVID_ASSIGN_OR_RETURN(std::string tmp, namer_());
    const int e = linkFd(file_.fd(), at_, tmp);
    if (e == 0) {
      temp_ = std::move(tmp);
      registerTemp();
      return {};
    }
    if (e != EEXIST || attempt >= 100) return Sys("link", shownAt(shown_dir_, tmp), e);
  }
}

Result<void> StagedFile::Link(const std::string& target) {
  if (done_) return Unexpected(ErrFileClosed);
  CORVID_TRY(RefuseNulInPath("link", target));
  {
    CORVID_ASSIGN_OR_RETURN(UndoAtEnd::Held held, undo_.Hold());
    if (temp_.empty()) {
      if (const int e = linkFd(file_.fd(), at_, target); e != 0) return Sys("link", shownAt(shown_dir_, target), e);
    } else {
      // link(2) never follows a link at its target and fails for anything
      // already there, so exactly one of racing creators wins.
      if (::linkat(at_, temp_.c_str(), at_, target.c_str(), 0) != 0) {
        return Sys("link", shownAt(shown_dir_, target), errno);
      }
      ::unlinkat(at_, temp_.c_str(), 0);
      temp_.clear();
    }
    done_ = true;
  }
  (void)undo_.Release();
  return file_.Close();
}

Result<void> StagedFile::Replace(const std::string& target) {
  if (done_) return Unexpected(ErrFileClosed);
  CORVID_TRY(RefuseNulInPath("rename", target));
  if (temp_.empty()) CORVID_TRY(name());
  {
    auto held = undo_.Hold();
    if (!held) {
      // The process's end removed the temporary.
      done_ = true;
      (void)file_.Close();
      return Unexpected(held.error());
    }
    // Renamed while still open and locked, so that no sweep takes it first;
    // callers flush a file that replaces another before, so the close has
    // nothing left to report.
    if (::renameat(at_, temp_.c_str(), at_, target.c_str()) != 0) {
      const int e = errno;
      ::unlinkat(at_, temp_.c_str(), 0);
      done_ = true;
      (void)file_.Close();
      return Sys("rename", shownAt(shown_dir_, temp_) + " " + shownAt(shown_dir_, target), e);
    }
    temp_.clear();
    done_ = true;
  }
  (void)undo_.Release();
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
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return 0;
    return Sys("open", dir, errno);
  }
  File folder(fd, dir);
  return sweepAt(folder.fd(), dir, is_temp, cutoff);
}

}  // namespace corvid::sys
