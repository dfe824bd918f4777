// Files and directories: whole-file reads and writes, the atomic replace that
// keeps the configuration and the chunk store consistent across crashes, the
// "first creator wins" create for files that two processes may race to make,
// advisory locks, temporary files and lexical path helpers.
//
// Every descriptor opened here is close-on-exec, so child processes never
// inherit our files. Failures are corvid::SysError values ("op path: reason"),
// so callers test them with Is(ErrNotExist), Is(ErrExist), Is(ErrPermission).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"

namespace corvid::sys {

inline const Error ErrFileClosed = Error("file already closed");
// Something other than a regular file (a FIFO, a device, a folder) where
// only a regular file may be.
inline const Error ErrNotRegular = Error("not a regular file");
// A file larger than its reader allows.
inline const Error ErrTooLarge = Error("file too large");

// A move-only owner of one open descriptor. The destructor closes it and
// drops any close error; call Close() where that error matters (after writes).
class File : public Reader, public Writer {
 public:
  File() = default;
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  File(File&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() override;

  // open(2) with the given flags (O_CLOEXEC is always added).
  static Result<File> OpenFile(std::string_view path, int flags, mode_t mode = 0);
  // Read-only.
  static Result<File> Open(std::string_view path);
  // Read-write, created when missing (mode before umask), truncated.
  static Result<File> Create(std::string_view path, mode_t mode = 0666);
  // Read-only, for paths where something else could have been planted: a
  // symbolic link at path is refused (ELOOP), a FIFO does not block the
  // open, and anything but a regular file is refused (ErrNotRegular).
  static Result<File> OpenRegular(std::string_view path);

  // Up to n bytes from the current position; 0 at the end of the file.
  Result<size_t> Read(char* buf, size_t n) override;
  // Exactly n bytes at off: ErrEof when off is at or past the end,
  // ErrUnexpectedEof when the file ends inside the range.
  Result<size_t> ReadAt(char* buf, size_t n, uint64_t off);
  // Up to n bytes at off; fewer only at the end of the file.
  Result<size_t> ReadAtMost(char* buf, size_t n, uint64_t off);
  // All of data at the current position.
  Result<void> Write(std::string_view data) override;
  Result<uint64_t> Seek(int64_t offset, int whence);
  Result<void> Sync();
  Result<void> Chmod(mode_t mode);
  Result<uint64_t> Size() const;
  // Closes the descriptor; a second Close gives ErrFileClosed.
  Result<void> Close();

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Gives up ownership of the descriptor.
  int Release();

 private:
  int fd_ = -1;
  std::string path_;
};

// Creates path and every missing parent with mode (before umask); existing
// directories are left as they are. A non-directory in the way fails.
Result<void> MkdirAll(std::string_view path, mode_t mode);

Result<std::string> ReadFile(std::string_view path);
// Like ReadFile, but opened as File::OpenRegular does, and a file of more
// than max_size bytes is refused (ErrTooLarge) before anything is read.
Result<std::string> ReadFileNoFollow(std::string_view path, uint64_t max_size = UINT64_MAX);
// Creates or truncates path (mode before umask for a new file) and writes data.
Result<void> WriteFile(std::string_view path, std::string_view data, mode_t mode = 0666);

// Replaces path so that it always holds either its old or its new complete
// content, even across a crash: a temporary file in the same directory
// (created exclusively with mode 0600, named temp_prefix + random + ".tmp";
// default prefix "." + base name + "-") is written, set to `mode`, flushed to
// disk and closed, renamed over path, then the directory is flushed. On every
// failure the temporary file is removed.
Result<void> WriteFileAtomic(std::string_view path, std::string_view data, mode_t mode = 0600,
                             std::string_view temp_prefix = {});

// A file that takes path's place only once it is whole, for outputs written
// as a stream (restored images): the data goes into a new temporary file
// beside path (same folder, named "." + base name + "-" + random + ".tmp",
// created exclusively without following a link, mode 0600), and Commit
// gives it `mode` (before the process's file-creation mask) and renames it
// over path. When something is at path, Commit first flushes the new file
// to disk and afterwards the folder, so that a crash leaves the old or the
// new file, never an empty one; a file that replaces nothing is left to
// the page cache as any other written file (flushing a restored
// many-gigabyte image would double the restore's time and protect nothing
// that existed). A symbolic link at path is replaced, never written
// through. Dropped without a successful Commit, the temporary file is
// removed and whatever was at path stays as it was.
class AtomicFile final : public Writer {
 public:
  // Refuses a path where something other than a regular file or a symbolic
  // link is (a folder, a device, a FIFO: ErrNotRegular), which a rename
  // would replace rather than fill.
  static Result<AtomicFile> Create(std::string_view path, mode_t mode = 0666);
  AtomicFile(AtomicFile&& o) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile() override;

  Result<void> Write(std::string_view data) override { return file_.Write(data); }
  // The temporary file, for writers that need its descriptor.
  File& file() { return file_; }
  // The path the file takes on Commit.
  const std::string& path() const { return path_; }
  Result<void> Commit();

 private:
  AtomicFile(File f, std::string path, mode_t mode) : file_(std::move(f)), path_(std::move(path)), mode_(mode) {}
  File file_;
  std::string path_;
  mode_t mode_;
  bool pending_ = true;  // the temporary file is still ours to remove
};

// Creates path with data only when nothing exists there yet, for files that
// two processes may race to make (both must end up with one content). The
// data is written and flushed in a temporary file that is then hard-linked
// into place, so path never appears partially written, and a symbolic link
// planted at path is never followed. Returns true when this call created the
// file, false when something already existed (read it with ReadFileNoFollow).
Result<bool> CreateExclusive(std::string_view path, std::string_view data, mode_t mode = 0600);

// $TMPDIR when set and not empty, else "/tmp".
std::string TempDir();
// Creates a new file in dir (TempDir() when empty) exclusively with mode,
// named after pattern with its last "*" replaced by random decimal digits
// (appended when there is no "*"). The File's path() is the new name; the
// caller removes the file.
Result<File> CreateTemp(std::string_view dir, std::string_view pattern, mode_t mode = 0600);
// Likewise a new directory (mode 0700); returns its path.
Result<std::string> MkdirTemp(std::string_view dir, std::string_view pattern);

// An advisory lock (flock) on a lock file that is created with mode 0600 when
// missing. Locks from separate FileLock objects conflict even within one
// process. Released on destruction or Unlock().
class FileLock {
 public:
  enum class Mode { kShared, kExclusive };

  FileLock() = default;
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Waits until the lock is granted or ctx is done (then "lock PATH: " and
  // the context's error, which Is() finds).
  static Result<FileLock> Lock(const Context& ctx, std::string_view path, Mode mode);
  // nullopt when another holder conflicts.
  static Result<std::optional<FileLock>> TryLock(std::string_view path, Mode mode);

  bool locked() const { return file_.is_open(); }
  Result<void> Unlock();

 private:
  explicit FileLock(File f) : file_(std::move(f)) {}
  File file_;
};

// The kernel reads a path only up to its first NUL byte, so a path holding
// one would act on another place than the one checked ("/etc\0/../tmp" is
// "/tmp" to a lexical check and "/etc" to open). Every helper here that
// hands a path to the system refuses such a path with this error
// ("OP "PATH": contains a NUL byte", base::ErrNulByte in its chain); the
// ones that answer a plain yes or no answer no.
Result<void> RefuseNulInPath(std::string_view op, std::string_view path);

// Lexical path handling, as Go's path/filepath on Unix: no doubled or
// trailing separators, "." and ".." resolved without touching the disk.
std::string CleanPath(std::string_view path);
// Joins the non-empty parts with "/" and cleans; "" when all are empty.
std::string JoinPath(std::initializer_list<std::string_view> parts);
template <class... A>
std::string JoinPath(const A&... parts) {
  return JoinPath({std::string_view(parts)...});
}
// Everything but the last element, cleaned ("." when there is no "/").
std::string DirName(std::string_view path);
// The last element without trailing slashes ("." for "", "/" for "/").
std::string BaseName(std::string_view path);

// stat(2) succeeds (symbolic links followed).
bool PathExists(std::string_view path);
// The path as the kernel would reach it: the longest prefix that exists with
// its symbolic links resolved (realpath), then the rest, cleaned. Use it to
// check that a path lies under a root before anything is created there. A
// path with a NUL byte comes back as it is, so IsWithin refuses it.
std::string ResolveExistingPrefix(std::string_view path);
// Whether path lies at or under root (both cleaned, compared lexically);
// never for a path or root with a NUL byte.
bool IsWithin(std::string_view root, std::string_view path);
bool IsDirectory(std::string_view path);
// Removes path and everything below it without following symbolic links; a
// missing path is success.
Result<void> RemoveAll(std::string_view path);

// Flushes a folder's entries (a rename or link in it) to disk.
Result<void> SyncDir(const std::string& dir);

// One entry of a folder, with its own type and size as lstat gives them (a
// symbolic link is a link, not its target); stat_ok false when the entry
// could not be examined (gone meanwhile, say).
struct DirEntry {
  std::string name;
  bool stat_ok = false;
  struct stat st {};
};
// The entries of a folder, without "." and "..", in the order the file
// system gives them. Errors: "open PATH: ..." (missing, no permission, not
// a folder) and "readdir PATH: ...".
Result<std::vector<DirEntry>> ReadDir(std::string_view path);

}  // namespace corvid::sys
