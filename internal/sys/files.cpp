#include "sys/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "base/format.h"
#include "base/random.h"
#include "base/strings.h"
#include "sys/syserr.h"

namespace corvid::sys {

Unexpected Sys(std::string_view op, std::string_view path, int err) {
  return Unexpected(SysError(op, path, err));
}

namespace {

// Largest single read or write we ask the kernel for.
constexpr size_t kMaxIo = size_t{1} << 30;

Result<std::string> RandomDigits() {
  uint64_t v = 0;
  CORVID_TRY(base::RandomBytes(&v, sizeof v));
  return std::to_string(v);
}

// Splits a pattern at its last "*" into prefix and suffix.
Result<std::pair<std::string, std::string>> SplitPattern(std::string_view pattern) {
  CORVID_TRY(RefuseNulInPath("pattern", pattern));
  if (pattern.find('/') != std::string_view::npos) {
    return Unexpected(Errorf("pattern %q contains a path separator", pattern));
  }
  size_t star = pattern.rfind('*');
  if (star == std::string_view::npos) return std::make_pair(std::string(pattern), std::string());
  return std::make_pair(std::string(pattern.substr(0, star)), std::string(pattern.substr(star + 1)));
}

// Writes data into a new staged file beside path, sets its mode and flushes
// it; the file goes again when any step fails.
Result<StagedFile> WriteStaged(std::string_view path, std::string_view data, mode_t mode,
                               std::string_view temp_prefix) {
  CORVID_ASSIGN_OR_RETURN(StagedFile f, StagedFile::Beside(std::string(path), std::string(temp_prefix)));
  CORVID_TRY(f.file().Write(data));
  CORVID_TRY(f.file().Chmod(mode));
  CORVID_TRY(f.file().Sync());
  return f;
}

Unexpected TooLarge(const std::string& path, uint64_t max_size) {
  return Unexpected(Errorf("read %s: %w (more than %d bytes)", path, ErrTooLarge, max_size));
}

// Reads to the end, but never more than max_size bytes (a file that grows
// past it while being read is refused too).
Result<std::string> ReadAllFrom(File& f, uint64_t max_size = UINT64_MAX) {
  std::string out;
  if (auto size = f.Size(); size && *size > 0 && *size < (uint64_t{1} << 32)) {
    if (*size > max_size) return TooLarge(f.path(), max_size);
    out.reserve(static_cast<size_t>(*size) + 1);
  }
  char buf[65536];
  for (;;) {
    CORVID_ASSIGN_OR_RETURN(size_t n, f.Read(buf, sizeof buf));
    if (n == 0) return out;
    if (n > max_size - out.size()) return TooLarge(f.path(), max_size);
    out.append(buf, n);
  }
}

Result<void> RemoveAllAt(int dirfd, const std::string& name, const std::string& shown) {
  if (::unlinkat(dirfd, name.c_str(), 0) == 0) return {};
  int unlink_err = errno;
  if (unlink_err == ENOENT) return {};
  // Not removable as a file: it may be a directory (never followed if it is
  // a symbolic link, so nothing outside the tree is touched).
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT) return {};
    if (e == ENOTDIR || e == ELOOP) return Sys("unlinkat", shown, unlink_err);
    return Sys("open", shown, e);
  }
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int e = errno;
    ::close(fd);
    return Sys("fdopendir", shown, e);
  }
  // Collect first: removing entries while reading leaves readdir's order unspecified.
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  Result<void> first;
  if (errno != 0) first = Sys("readdir", shown, errno);
  for (const auto& n : names) {
    auto r = RemoveAllAt(::dirfd(d), n, shown + "/" + n);
    if (!r && first) first = r;
  }
  ::closedir(d);
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
  int e = errno;
  if (!first) return first;
  return Sys("unlinkat", shown, e);
}

}  // namespace

// Flushes a directory's entries (a rename or link in it) to disk.
Result<void> SyncDir(const std::string& dir) {
  CORVID_TRY(RefuseNulInPath("open", dir));
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Sys("open", dir, errno);
  int r = ::fsync(fd);
  int e = errno;
  ::close(fd);
  if (r != 0) return Sys("sync", dir, e);
  return {};
}

// ---- File ----

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<File> File::OpenFile(std::string_view path, int flags, mode_t mode) {
  CORVID_TRY(RefuseNulInPath("open", path));
  std::string p(path);
  for (;;) {
    int fd = ::open(p.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return File(fd, std::move(p));
    if (errno != EINTR) return Sys("open", p, errno);
  }
}

Result<File> File::Open(std::string_view path) { return OpenFile(path, O_RDONLY); }

Result<File> File::Create(std::string_view path, mode_t mode) {
  return OpenFile(path, O_RDWR | O_CREAT | O_TRUNC, mode);
}

Result<File> File::OpenRegular(std::string_view path) {
  // O_NONBLOCK keeps a planted FIFO from blocking the open (and a device
  // from waiting); regular files read the same with or without it.
  CORVID_ASSIGN_OR_RETURN(File f, OpenFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  struct stat st;
  if (::fstat(f.fd(), &st) != 0) return Sys("stat", f.path(), errno);
  if (!S_ISREG(st.st_mode)) return Unexpected(Errorf("open %s: %w", f.path(), ErrNotRegular));
  return f;
}

Result<size_t> File::Read(char* buf, size_t n) {
  if (fd_ < 0) return Unexpected(Errorf("read %s: %w", path_, ErrFileClosed));
  for (;;) {
    ssize_t r = ::read(fd_, buf, std::min(n, kMaxIo));
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return Sys("read", path_, errno);
  }
}

Result<size_t> File::ReadAtMost(char* buf, size_t n, uint64_t off) {
  if (fd_ < 0) return Unexpected(Errorf("read %s: %w", path_, ErrFileClosed));
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd_, buf + got, std::min(n - got, kMaxIo), static_cast<off_t>(off + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Sys("read", path_, errno);
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

Result<size_t> File::ReadAt(char* buf, size_t n, uint64_t off) {
  CORVID_ASSIGN_OR_RETURN(size_t got, ReadAtMost(buf, n, off));
  if (got == n) return got;
  if (got == 0) return Unexpected(ErrEof);
  return Unexpected(ErrUnexpectedEof);
}

Result<void> File::Write(std::string_view data) {
  if (fd_ < 0) return Unexpected(Errorf("write %s: %w", path_, ErrFileClosed));
  while (!data.empty()) {
    ssize_t r = ::write(fd_, data.data(), std::min(data.size(), kMaxIo));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Sys("write", path_, errno);
    }
    data.remove_prefix(static_cast<size_t>(r));
  }
  return {};
}

Result<uint64_t> File::Seek(int64_t offset, int whence) {
  off_t r = ::lseek(fd_, static_cast<off_t>(offset), whence);
  if (r < 0) return Sys("seek", path_, errno);
  return static_cast<uint64_t>(r);
}

Result<void> File::Sync() {
  if (::fsync(fd_) != 0) return Sys("sync", path_, errno);
  return {};
}

Result<void> File::Chmod(mode_t mode) {
  if (::fchmod(fd_, mode) != 0) return Sys("chmod", path_, errno);
  return {};
}

Result<uint64_t> File::Size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Sys("stat", path_, errno);
  return static_cast<uint64_t>(st.st_size);
}

Result<void> File::Close() {
  if (fd_ < 0) return Unexpected(Errorf("close %s: %w", path_, ErrFileClosed));
  int fd = fd_;
  fd_ = -1;
  // Linux releases the descriptor even when close reports EINTR: never retry.
  if (::close(fd) != 0 && errno != EINTR) return Sys("close", path_, errno);
  return {};
}

int File::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

// ---- whole files ----

Result<void> MkdirAll(std::string_view path, mode_t mode) {
  CORVID_TRY(RefuseNulInPath("mkdir", path));
  std::string p(path);
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Sys("mkdir", p, ENOTDIR);
  }
  size_t i = p.size();
  while (i > 1 && p[i - 1] == '/') --i;
  size_t j = i;
  while (j > 0 && p[j - 1] != '/') --j;
  if (j > 1) CORVID_TRY(MkdirAll(std::string_view(p).substr(0, j - 1), mode));
  if (::mkdir(p.c_str(), mode) != 0) {
    int e = errno;
    // Made meanwhile by someone else (or "p/" of a made "p"): fine.
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Sys("mkdir", p, e);
  }
  return {};
}

Result<std::string> ReadFile(std::string_view path) {
  CORVID_ASSIGN_OR_RETURN(File f, File::Open(path));
  return ReadAllFrom(f);
}

Result<std::string> ReadFileNoFollow(std::string_view path, uint64_t max_size) {
  CORVID_ASSIGN_OR_RETURN(File f, File::OpenRegular(path));
  CORVID_ASSIGN_OR_RETURN(uint64_t size, f.Size());
  if (size > max_size) return TooLarge(f.path(), max_size);
  return ReadAllFrom(f, max_size);
}

Result<void> WriteFile(std::string_view path, std::string_view data, mode_t mode) {
  CORVID_ASSIGN_OR_RETURN(File f, File::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, mode));
  Result<void> r = f.Write(data);
  Result<void> closed = f.Close();
  if (!r) return r;
  return closed;
}

Result<void> WriteFileAtomic(std::string_view path, std::string_view data, mode_t mode,
                             std::string_view temp_prefix) {
  CORVID_TRY(RefuseNulInPath("rename", path));
  CORVID_ASSIGN_OR_RETURN(StagedFile f, WriteStaged(path, data, mode, temp_prefix));
  CORVID_TRY(f.Replace(std::string(path)));
  // The rename is done; a failed directory flush only weakens durability.
  (void)SyncDir(DirName(path));
  return {};
}

Result<bool> CreateExclusive(std::string_view path, std::string_view data, mode_t mode) {
  CORVID_TRY(RefuseNulInPath("link", path));
  std::string target(path);
  // Cheap early answer for the common case; the link below decides races.
  struct stat st;
  if (::lstat(target.c_str(), &st) == 0) return false;
  CORVID_ASSIGN_OR_RETURN(StagedFile f, WriteStaged(path, data, mode, {}));
  // A link never follows a symbolic link at its target and fails for
  // anything already there, so exactly one racer wins.
  auto linked = f.Link(target);
  if (linked) {
    (void)SyncDir(DirName(path));
    return true;
  }
  if (linked.error().Is(ErrExist)) return false;
  return Unexpected(linked.error());
}

// ---- temporary files ----

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  if (t != nullptr && *t != '\0') return t;
  return "/tmp";
}

Result<File> CreateTemp(std::string_view dir, std::string_view pattern, mode_t mode) {
  CORVID_ASSIGN_OR_RETURN(auto parts, SplitPattern(pattern));
  std::string d = dir.empty() ? TempDir() : std::string(dir);
  for (int attempt = 0;; ++attempt) {
    CORVID_ASSIGN_OR_RETURN(std::string digits, RandomDigits());
    std::string name = JoinPath(d, parts.first + digits + parts.second);
    auto f = File::OpenFile(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    if (f || !f.error().Is(ErrExist) || attempt >= 100) return f;
  }
}

Result<std::string> MkdirTemp(std::string_view dir, std::string_view pattern) {
  CORVID_TRY(RefuseNulInPath("mkdir", dir));
  CORVID_ASSIGN_OR_RETURN(auto parts, SplitPattern(pattern));
  std::string d = dir.empty() ? TempDir() : std::string(dir);
  for (int attempt = 0;; ++attempt) {
    CORVID_ASSIGN_OR_RETURN(std::string digits, RandomDigits());
    std::string name = JoinPath(d, parts.first + digits + parts.second);
    if (::mkdir(name.c_str(), 0700) == 0) return name;
    if (errno != EEXIST || attempt >= 100) return Sys("mkdir", name, errno);
  }
}

// ---- locks ----

namespace {

Result<File> OpenLockFile(std::string_view path) {
  auto f = File::OpenFile(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  // A lock file we may read but not write still takes a lock.
  if (!f && (f.error().Is(ErrPermission) || ErrnoOf(f.error()) == EROFS)) {
    auto ro = File::OpenFile(path, O_RDONLY | O_NOFOLLOW);
    if (ro) return ro;
  }
  return f;
}

}  // namespace

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) file_ = std::move(o.file_);
  return *this;
}

FileLock::~FileLock() = default;  // closing the descriptor releases the lock

Result<FileLock> FileLock::Lock(const Context& ctx, std::string_view path, Mode mode) {
  if (auto e = ctx.Err()) return Unexpected(Errorf("lock %s: %w", path, *e));
  CORVID_ASSIGN_OR_RETURN(File f, OpenLockFile(path));
  const int op = mode == Mode::kShared ? LOCK_SH : LOCK_EX;
  auto delay = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(f.fd(), op | LOCK_NB) == 0) return FileLock(std::move(f));
    int e = errno;
    if (e == EINTR) continue;
    if (e != EWOULDBLOCK) return Sys("flock", path, e);
    // flock cannot wait on a context, so poll with a short growing pause.
    if (auto r = ctx.Sleep(delay); !r) return Unexpected(Errorf("lock %s: %w", path, r.error()));
    delay = std::min(delay * 2, std::chrono::milliseconds(50));
  }
}

Result<std::optional<FileLock>> FileLock::TryLock(std::string_view path, Mode mode) {
  CORVID_ASSIGN_OR_RETURN(File f, OpenLockFile(path));
  const int op = mode == Mode::kShared ? LOCK_SH : LOCK_EX;
  for (;;) {
    if (::flock(f.fd(), op | LOCK_NB) == 0) return std::optional<FileLock>(FileLock(std::move(f)));
    if (errno == EWOULDBLOCK) return std::optional<FileLock>();
    if (errno != EINTR) return Sys("flock", path, errno);
  }
}

Result<void> FileLock::Unlock() {
  if (!file_.is_open()) return {};
  return file_.Close();
}

// ---- paths ----

Result<void> RefuseNulInPath(std::string_view op, std::string_view path) {
  if (!base::HasNul(path)) return {};
  return Unexpected(Errorf("%s %q: %w", op, path, base::ErrNulByte));
}

std::string ResolveExistingPrefix(std::string_view path) {
  // Cleaning may drop the part that holds the NUL ("x\0/.."); kept whole.
  if (base::HasNul(path)) return std::string(path);
  std::string clean = CleanPath(path);
  std::string prefix = clean;
  std::string rest;
  for (;;) {
    char buf[PATH_MAX];
    if (::realpath(prefix.c_str(), buf) != nullptr) return rest.empty() ? std::string(buf) : JoinPath(buf, rest);
    std::string parent = DirName(prefix);
    if (parent == prefix) return clean;  // nothing of it exists (a relative path)
    std::string base = BaseName(prefix);
    rest = rest.empty() ? base : JoinPath(base, rest);
    prefix = parent;
  }
}

bool IsWithin(std::string_view root, std::string_view path) {
  if (base::HasNul(root) || base::HasNul(path)) return false;
  std::string r = CleanPath(root);
  std::string p = CleanPath(path);
  if (r == "/") return p.front() == '/';
  return p == r || (p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/');
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view c = path.substr(i, j - i);
    i = j + 1;
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(c);
      continue;  // ".." at the root stays at the root
    }
    parts.push_back(c);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool any = false;
  for (auto p : parts) {
    if (p.empty()) continue;
    if (any) joined += '/';
    joined += p;
    any = true;
  }
  if (!any) return "";
  return CleanPath(joined);
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

bool PathExists(std::string_view path) {
  if (base::HasNul(path)) return false;
  struct stat st;
  return ::stat(std::string(path).c_str(), &st) == 0;
}

namespace {

// Waits until fd takes more data; with ctx, only until the context ends
// (then its error, unless fd has room all the same).
Result<void> waitForRoom(int fd, const Context* ctx, std::string_view shown) {
  pollfd p[2] = {{fd, POLLOUT, 0}, {ctx != nullptr ? ctx->fd() : -1, POLLIN, 0}};
  while (::poll(p, 2, -1) < 0) {
    if (errno != EINTR) return Sys("poll", shown, errno);
  }
  if (p[0].revents == 0 && ctx != nullptr && ctx->Done()) return Unexpected(ctx->Err().value_or(ErrCancelled));
  return {};
}

}  // namespace

Result<void> WriteToStream(int fd, std::string_view data, const Context* ctx, std::string_view shown) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Sys("stat", shown, errno);
  if (ctx != nullptr && ctx->fd() < 0) ctx = nullptr;  // one that never ends
  const bool socket = S_ISSOCK(st.st_mode);
  const bool pipe = S_ISFIFO(st.st_mode) && ctx != nullptr;
  // A descriptor that is non-blocking already (our own open of a FIFO, or
  // one the shell left so) takes what fits with a plain write. Otherwise a
  // pipe takes as much as it has room for without waiting (RWF_NOWAIT, per
  // write, so the shared descriptor's flags stay); a FIFO, which has no
  // RWF_NOWAIT, or a kernel without it for pipes gets at most PIPE_BUF
  // bytes once poll finds room.
  const int flags = ::fcntl(fd, F_GETFL);
  const bool nonblocking = flags >= 0 && (flags & O_NONBLOCK) != 0;
  bool nowait = pipe && !nonblocking;
  while (!data.empty()) {
    ssize_t n;
    if (socket) {
      n = ::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } else if (nonblocking) {
      n = ::write(fd, data.data(), data.size());
    } else if (nowait) {
      iovec v{const_cast<char*>(data.data()), data.size()};
      n = ::pwritev2(fd, &v, 1, -1, RWF_NOWAIT);
      if (n < 0 && errno == EOPNOTSUPP) {
        nowait = false;
        continue;
      }
    } else {
      if (pipe) CORVID_TRY(waitForRoom(fd, ctx, shown));
      n = ::write(fd, data.data(), pipe ? std::min<size_t>(data.size(), PIPE_BUF) : data.size());
    }
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Sys("write", shown, errno);
    // No room now (a socket, a pipe, or a descriptor the shell left
    // non-blocking).
    CORVID_TRY(waitForRoom(fd, ctx, shown));
  }
  return {};
}

bool NamesOpenFile(std::string_view path, int fd) {
  if (base::HasNul(path)) return false;
  struct stat named {}, open {};
  return ::stat(std::string(path).c_str(), &named) == 0 && ::fstat(fd, &open) == 0 && SameFile(named, open);
}

namespace {

constexpr unsigned long kExfatMagic = 0x2011BAB0;

FileSystemKind kindOf(const struct statfs& fs) {
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
      return {.overwrites_in_place = true, .never_shares_blocks = true, .reserve_for_root = true};
    case XFS_SUPER_MAGIC:
      return {.overwrites_in_place = true, .never_shares_blocks = false};
    case TMPFS_MAGIC:
      return {.overwrites_in_place = true, .never_shares_blocks = true};
    case MSDOS_SUPER_MAGIC:  // FAT
    case kExfatMagic:
      return {.overwrites_in_place = true, .never_shares_blocks = true};
    default:
      return {};
  }
}

// The kernel's first user namespace, whose ids are its own and where alone
// a capability counts for a file system (capable()). Its inode number is
// fixed (PROC_USER_INIT_INO); an identity map alone does not tell it, as
// any namespace may map ids to themselves.
bool inInitialUserNamespace() {
  struct stat st {};
  return ::stat("/proc/self/ns/user", &st) == 0 && st.st_ino == 0xEFFFFFFDu;
}

// id of this process's user namespace as the kernel knows it: itself in
// the first namespace, elsewhere what the namespace's map (uid_map or
// gid_map) makes it one level up, which is the kernel's own below the
// first namespace (unshare -U, a container); nullopt where it is mapped
// to nothing. A namespace two levels down shows only its own map: there
// the room set aside before writing is what settles it.
std::optional<uint32_t> kernelId(const char* map_file, uint32_t id) {
  if (inInitialUserNamespace()) return id;
  auto map = ReadFile(map_file);
  if (!map) return std::nullopt;
  for (const std::string& line : base::Split(*map, "\n")) {
    const std::vector<std::string> f = base::Fields(line);
    uint64_t inside = 0, outside = 0, count = 0;
    if (f.size() != 3 || !base::ParseUint(f[0], &inside) || !base::ParseUint(f[1], &outside) ||
        !base::ParseUint(f[2], &count)) {
      continue;
    }
    if (id >= inside && id - inside < count && outside + (id - inside) <= UINT32_MAX) {
      return static_cast<uint32_t>(outside + (id - inside));
    }
  }
  return std::nullopt;
}

bool hasSysResource() {
  __user_cap_header_struct head{};
  head.version = _LINUX_CAPABILITY_VERSION_3;
  head.pid = 0;
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &head, data) != 0) return false;
  return (data[CAP_TO_INDEX(CAP_SYS_RESOURCE)].effective & CAP_TO_MASK(CAP_SYS_RESOURCE)) != 0;
}

// Whom ext2/3/4 keeps its reserve for, in the kernel's ids: a user (root
// unless "resuid=" names another) and a group (root's, which counts for no
// one, unless "resgid=" names another). Both show among the file system's
// options in mountinfo whenever they are not root's. nullopt where that
// cannot be read.
struct ReserveOwners {
  uint32_t uid = 0;
  uint32_t gid = 0;
};
std::optional<ReserveOwners> reserveOwners(int fd) {
  auto info = ReadFile("/proc/self/fdinfo/" + std::to_string(fd));
  if (!info) return std::nullopt;
  std::string mount_id;
  for (const std::string& line : base::Split(*info, "\n")) {
    if (line.rfind("mnt_id:", 0) == 0) mount_id = std::string(base::TrimSpace(line.substr(7)));
  }
  auto mounts = ReadFile("/proc/self/mountinfo");
  if (mount_id.empty() || !mounts) return std::nullopt;
  for (const std::string& line : base::Split(*mounts, "\n")) {
    if (line.compare(0, mount_id.size() + 1, mount_id + " ") != 0) continue;
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos) return std::nullopt;
    // File system type, source, then the file system's own options.
    const std::vector<std::string> rest = base::Fields(std::string_view(line).substr(dash + 3));
    if (rest.size() < 3) return std::nullopt;
    ReserveOwners owners;
    for (const std::string& opt : base::Split(rest[2], ",")) {
      const bool user = opt.rfind("resuid=", 0) == 0, group = opt.rfind("resgid=", 0) == 0;
      if (!user && !group) continue;
      uint64_t id = 0;
      if (!base::ParseUint(std::string_view(opt).substr(7), &id) || id > UINT32_MAX) return std::nullopt;
      (user ? owners.uid : owners.gid) = static_cast<uint32_t>(id);
    }
    return owners;
  }
  return std::nullopt;
}

// Whether ext2/3/4 lets this thread's writes fill the reserve of the file
// system that holds fd, as the kernel decides it: a writer with
// CAP_SYS_RESOURCE in the first user namespace, one whose file-system user
// is the reserve's user, or one in the reserve's group where that is not
// root's, all in the kernel's ids. Root in a container is none of them;
// root under `unshare -Ur` (its 0 is the kernel's 0) is the reserve's user.
bool mayUseRootReserve(int fd) {
  if (inInitialUserNamespace() && hasSysResource()) return true;
  const std::optional<ReserveOwners> owners = reserveOwners(fd);
  if (!owners) return false;
  const std::optional<uint32_t> uid = kernelId("/proc/self/uid_map", MakingUser());
  if (uid && *uid == owners->uid) return true;
  if (owners->gid == 0) return false;
  std::vector<gid_t> groups{static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1)))};
  const int n = ::getgroups(0, nullptr);
  if (n > 0) {
    std::vector<gid_t> more(static_cast<size_t>(n));
    const int got = ::getgroups(n, more.data());
    if (got > 0) groups.insert(groups.end(), more.begin(), more.begin() + got);
  }
  for (const gid_t g : groups) {
    const std::optional<uint32_t> gid = kernelId("/proc/self/gid_map", g);
    if (gid && *gid == owners->gid) return true;
  }
  return false;
}

uint64_t saturatingProduct(uint64_t a, uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

// The clusters ext4 keeps for its own blocks (converting preallocated
// extents, its maps) that no writer's data may take, root's included: its
// "reserved_clusters" under /sys/fs/ext4/<device>. A file system that the
// ext4 driver serves has that folder; one the ext2 driver serves keeps
// nothing of the kind. Where /sys cannot tell, the kernel's own default
// (2 % of the clusters, at most 4096) is counted. In clusters; a cluster
// is a block unless the file system was made with bigalloc, where the
// room set aside before writing settles the rest.
uint64_t ext4ReservedClusters(int fd, const struct statfs& fs) {
  const uint64_t fallback = std::min<uint64_t>((static_cast<uint64_t>(fs.f_blocks) + 49) / 50, 4096);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fallback;
  char link[PATH_MAX];
  const std::string dev = Sprintf("/sys/dev/block/%d:%d", major(st.st_dev), minor(st.st_dev));
  const ssize_t n = ::readlink(dev.c_str(), link, sizeof link - 1);
  if (n <= 0) return fallback;
  const std::string name = BaseName(std::string_view(link, static_cast<size_t>(n)));
  auto text = ReadFile("/sys/fs/ext4/" + name + "/reserved_clusters");
  uint64_t clusters = 0;
  if (text && base::ParseUint(base::TrimSpace(*text), &clusters)) return clusters;
  return IsDirectory("/sys/fs/ext4") && !PathExists("/sys/fs/ext4/" + name) ? 0 : fallback;
}

// A tmpfs mounted without a size limit ("size=0") shows no blocks at all:
// memory is its limit, and no size says anything of it.
bool withoutLimit(const struct statfs& fs) {
  return static_cast<unsigned long>(fs.f_type) == TMPFS_MAGIC && fs.f_blocks == 0;
}

Result<uint64_t> roomIn(int fd, const struct statfs& fs) {
  if (withoutLimit(fs)) return UINT64_MAX;
  // Counts are in fragment units, which may differ from the I/O size.
  const uint64_t unit = fs.f_frsize != 0 ? static_cast<uint64_t>(fs.f_frsize) : static_cast<uint64_t>(fs.f_bsize);
  if (!kindOf(fs).reserve_for_root || !mayUseRootReserve(fd)) {
    return saturatingProduct(static_cast<uint64_t>(fs.f_bavail), unit);
  }
  // Every free block, but for ext4's own reserved clusters (f_bavail
  // leaves them out, f_bfree does not).
  const uint64_t kept = std::min<uint64_t>(ext4ReservedClusters(fd, fs), static_cast<uint64_t>(fs.f_bfree));
  return saturatingProduct(static_cast<uint64_t>(fs.f_bfree) - kept, unit);
}

}  // namespace

FileSystemKind KindOfFileSystem(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return {};
  return kindOf(fs);
}

bool OverwritesInPlace(int fd) { return KindOfFileSystem(fd).overwrites_in_place; }

bool OverwritesInPlace(std::string_view path) {
  if (base::HasNul(path)) return false;
  struct statfs fs {};
  return ::statfs(std::string(path).c_str(), &fs) == 0 && kindOf(fs).overwrites_in_place;
}

Result<uint64_t> RoomToWrite(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return Sys("statfs", "", errno);
  return roomIn(fd, fs);
}

Result<uint64_t> RoomToWrite(std::string_view path) {
  CORVID_TRY(RefuseNulInPath("statfs", path));
  const std::string p(path);
  const int fd = ::open(p.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return Sys("statfs", p, errno);
  const File held(fd, p);
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return Sys("statfs", p, errno);
  return roomIn(fd, fs);
}

uid_t MakingUser() {
  // An id that cannot be set changes nothing and gives the current one.
  return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
}

bool IsDirectory(std::string_view path) {
  if (base::HasNul(path)) return false;
  struct stat st;
  return ::stat(std::string(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<void> RemoveAll(std::string_view path) {
  if (path.empty()) return {};
  CORVID_TRY(RefuseNulInPath("remove", path));
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
  std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
  if (p == "/" || base == "." || base == "..") return Sys("remove", p, EINVAL);
  if (::unlink(p.c_str()) == 0 || errno == ENOENT) return {};
  int dfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) {
    if (errno == ENOENT) return {};
    return Sys("open", parent, errno);
  }
  auto r = RemoveAllAt(dfd, base, p);
  ::close(dfd);
  return r;
}

Result<std::vector<DirEntry>> ReadDir(std::string_view path) {
  CORVID_TRY(RefuseNulInPath("open", path));
  const std::string p(path);
  const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Sys("open", p, errno);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int e = errno;
    ::close(fd);
    return Sys("fdopendir", p, e);
  }
  std::vector<DirEntry> out;
  errno = 0;
  while (struct dirent* ent = ::readdir(d)) {
    const std::string_view n = ent->d_name;
    if (n != "." && n != "..") {
      DirEntry de;
      de.name = std::string(n);
      de.stat_ok = ::fstatat(::dirfd(d), ent->d_name, &de.st, AT_SYMLINK_NOFOLLOW) == 0;
      out.push_back(std::move(de));
    }
    errno = 0;
  }
  const int e = errno;
  ::closedir(d);
  if (e != 0) return Sys("readdir", p, e);
  return out;
}

}  // namespace corvid::sys
