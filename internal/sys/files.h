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

#include <time.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "sys/undoatend.h"

namespace corvid::sys {

inline const Error ErrFileClosed = Error("file already closed");
// A folder or a socket where an output is to be written (a file, a
// device or a stream would do).
inline const Error ErrNotFileOrDevice = Error("neither a file nor a device");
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
// content, even across a crash: a new file in the same directory (a
// StagedFile, below) is written, set to `mode`, flushed to disk, renamed
// over path, then the directory is flushed. Where the file system has no
// unnamed files the temporary is named temp_prefix + random + ".tmp"
// (default prefix "." + base name + "-"), and stale ones of that form that
// killed writers left are swept first. On every failure the new file goes.
Result<void> WriteFileAtomic(std::string_view path, std::string_view data, mode_t mode = 0600,
                             std::string_view temp_prefix = {});

// A new file that gets its name only once it is whole. Where the file
// system allows it, the file has no name at all while it is written
// (O_TMPFILE), so a writer killed midway leaves nothing that takes space.
// Elsewhere it is a named temporary file (mode 0600, created exclusively
// without following a link), and its writer holds an advisory lock on it
// for as long as it lives, so SweepStaleTemps tells a dead writer's
// leftover from a live one's. Dropped unnamed, the new file goes.
class StagedFile {
 public:
  // A fresh temporary path beside the target, new random part each call.
  using TempNamer = std::function<Result<std::string>()>;
  // Paths dir/prefix<random digits>suffix.
  static TempNamer Pattern(std::string dir, std::string prefix, std::string suffix);

  // The new file in dir (O_RDWR, mode 0600); names come from namer where an
  // unnamed file cannot be had, and for the moment a rename needs one.
  static Result<StagedFile> Create(const std::string& dir, TempNamer namer);
  // A new file that is to become target, in target's folder, its
  // temporary names prefix + random digits + ".tmp" (default prefix "." +
  // target's base name + "-"). The temporaries of that form that dead
  // writers left there are swept first.
  static Result<StagedFile> Beside(const std::string& target, std::string prefix = {});
  // The same for name in the open folder dir (shown_dir its path in
  // messages), without a path to it that could lead elsewhere meanwhile:
  // Link and Replace then take names in that folder.
  static Result<StagedFile> In(const File& dir, const std::string& shown_dir, const std::string& name);
  StagedFile(StagedFile&& o) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  File& file() { return file_; }
  const File& file() const { return file_; }
  // Whether the file has no name (else temp_path() is where it lies).
  bool unnamed() const { return temp_.empty(); }
  const std::string& temp_path() const { return temp_; }

  // Gives the file the name target when nothing is there (never following
  // a link there): an error that Is(ErrExist) when something is, and then
  // the file stays staged. Closes the file on success.
  Result<void> Link(const std::string& target);
  // Gives the file the name target whatever is there (rename). An unnamed
  // file first gets a temporary name for the rename: a writer killed in
  // that moment leaves it behind for the sweep. Closes the file.
  Result<void> Replace(const std::string& target);

  // Held around each write into file() by whoever writes it: a named
  // temporary is removed by sys::UndoAllAtEnd (for an end that skips this
  // object's destructor) never in the middle of a write, and after it
  // neither a write nor Link or Replace goes on (ErrProcessEnding).
  Result<UndoAtEnd::Held> Hold() const { return undo_.Hold(); }

 private:
  StagedFile(File f, int at, std::string shown_dir, std::string temp, TempNamer namer)
      : file_(std::move(f)), at_(at), shown_dir_(std::move(shown_dir)), temp_(std::move(temp)), namer_(std::move(namer)) {
    registerTemp();
  }
  // Links the unnamed file under a fresh temporary name.
  Result<void> name();
  // Registers the named temporary's removal for an end that skips the
  // destructor.
  void registerTemp();
  File file_;
  int at_;                 // the folder names are taken in (owned), or AT_FDCWD for paths
  std::string shown_dir_;  // its path in messages ("" for paths)
  std::string temp_;       // empty while unnamed
  TempNamer namer_;
  bool done_ = false;
  UndoAtEnd undo_;  // while a named temporary lies there
};

// Test seam: while off, StagedFile takes the named way, as on a file system
// without unnamed files. For tests of that way only.
void SetUnnamedFilesForTesting(bool allowed);
// Test seam: called with a named temporary's path right after it was made
// and before its writer locks it (nullptr: nothing). For tests only.
void SetTempCreatedForTesting(std::function<void(const std::string& path)> seam);

// Removes the temporaries of dead writers from dir: regular files of the
// running user whose name `is_temp` accepts, last changed before `cutoff`,
// that no live writer holds locked; in a folder that only root and the
// running user may write, such files of any owner (a temporary that took
// the owner of the file it was to replace). Gives how many went; entries
// it cannot examine or lock stay, and so does another user's file that
// only looks like one (in a folder others may write). A missing folder has
// nothing to sweep.
Result<int64_t> SweepStaleTemps(const std::string& dir, const std::function<bool(std::string_view)>& is_temp,
                                const struct timespec& cutoff);
// Whether name is prefix, one or more decimal digits, then suffix: the
// names StagedFile::Pattern and CreateTemp make.
bool MatchesTempPattern(std::string_view name, std::string_view prefix, std::string_view suffix);

// Creates path with data only when nothing exists there yet, for files that
// two processes may race to make (both must end up with one content). The
// data is written and flushed in a new file (a StagedFile) that is then
// linked into place, so path never appears partially written, and a
// symbolic link planted at path is never followed. Returns true when this
// call created the file, false when something already existed (read it
// with ReadFileNoFollow).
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
// Whether two stat results describe the same file (inode and device).
inline bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}
// Writes all of data to fd, a stream that other processes may share (the
// console's standard output, a pipe or a socket the shell handed over), so
// its flags are never changed. With ctx (one that can be cancelled) no
// write waits past the context's end: a pipe, a FIFO or a socket takes
// what it has room for without waiting (plain writes where the descriptor
// is non-blocking already, such as a FIFO the program opened itself), and
// the rest is written once poll finds room again. Once the context has ended, what still
// finds room is written (the last error line) and what would wait ends with
// the context's error. A reader that went away is EPIPE, also on a socket
// (never SIGPIPE there). shown names the stream in errors.
Result<void> WriteToStream(int fd, std::string_view data, const Context* ctx, std::string_view shown);
// Whether path (its links followed, as an open would) names what the
// descriptor fd has open: the program's own standard output named as
// /dev/stdout, or by its file's path.
bool NamesOpenFile(std::string_view path, int fd);
// The path as the kernel would reach it: the longest prefix that exists with
// its symbolic links resolved (realpath), then the rest, cleaned. Use it to
// check that a path lies under a root before anything is created there. A
// path with a NUL byte comes back as it is, so IsWithin refuses it.
std::string ResolveExistingPrefix(std::string_view path);
// Whether path lies at or under root (both cleaned, compared lexically);
// never for a path or root with a NUL byte.
bool IsWithin(std::string_view root, std::string_view path);
bool IsDirectory(std::string_view path);
// What is surely known of a file system from its type (statfs's f_type).
// Every field is false for a type not named, and where the file system
// cannot be asked: the unknown is judged the safe way.
struct FileSystemKind {
  // Writes a file's blocks over in place (ext2/3/4, XFS, tmpfs, FAT,
  // exFAT): a byte written takes a byte and writing over a file reuses its
  // own blocks, so free space says whether data of a given raw size fits.
  // Not on btrfs, ZFS and bcachefs (copy-on-write, compressing), nor
  // through overlayfs, NFS, SMB or FUSE (whatever lies below them): there
  // a byte written need not take a byte, and writing over a file takes new
  // blocks before it frees the old ones, if it ever does (a snapshot keeps
  // them).
  bool overwrites_in_place = false;
  // Never shares a file's blocks with another file (ext2/3/4, tmpfs, FAT,
  // exFAT). XFS does (a plain cp makes a reflinked copy), and writing over
  // a shared block takes a new one.
  bool never_shares_blocks = false;
  // Keeps blocks for root that its writes may use (ext2/3/4's reserve).
  bool reserve_for_root = false;
};
FileSystemKind KindOfFileSystem(int fd);
// Whether a file or folder (open as fd, or at path) lies on a file system
// that writes a file's blocks over in place (FileSystemKind).
bool OverwritesInPlace(int fd);
bool OverwritesInPlace(std::string_view path);
// The bytes this thread may still write on the file system that holds fd
// or path, the one figure every check of room before a write counts: the
// blocks free to every user (f_bavail), and on ext2/3/4, for a writer the
// kernel lets fill the reserve, every free block but the clusters ext4
// keeps for its own blocks (f_bfree less "reserved_clusters"), which no
// writer's data may take. The kernel lets in a writer with CAP_SYS_RESOURCE
// in its first user namespace, the reserve's user (root, unless "resuid="
// names another) and the members of its group ("resgid="), in the
// kernel's ids: root in a container is none of them, root under `unshare
// -Ur` is the reserve's user. Elsewhere f_bfree counts room no data can
// take (btrfs counts unallocated space that metadata may claim). A tmpfs
// without a size limit gives UINT64_MAX: no size is judged there.
// Saturates rather than wraps.
Result<uint64_t> RoomToWrite(int fd);
Result<uint64_t> RoomToWrite(std::string_view path);
// The user that files this thread makes are owned by (its file-system
// user id: the effective one unless setfsuid changed it).
uid_t MakingUser();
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
