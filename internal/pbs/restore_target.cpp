/*
 * Turns archive paths into folders and files below one open root descriptor. Names are checked
 * first, then enter walks them folder by folder and keeps the descriptors of the current path open
 * for the next call. MakeDirs, Stat and CreateFile all go through enter. CreateFile hands out a
 * RestoreFile that holds its own duplicate of the folder descriptor; writes go to a temporary name
 * until Commit sets the time, closes and renames.
 */
#include "pbs/restore_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/encoding.h"
#include "base/format.h"
#include "base/random.h"
#include "sys/dirwalk.h"

namespace corvid::pbs {

Result<void> CheckEntryName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return Unexpected(Errorf("pxar: ungültiger Name %q", name));
  }
  return {};
}

// An empty name is refused wherever it occurs, so "/docs/" and "/docs//a" both fail, while "/"
// alone gives an empty list.
Result<std::vector<std::string>> SplitArchivePath(std::string_view path) {
  std::vector<std::string> names;
  if (path.empty() || path == "/") return names;
  if (path[0] != '/') return Unexpected(Errorf("ungültiger Archivpfad %q", path));
  size_t start = 1;
  for (;;) {
    const size_t slash = path.find('/', start);
    // For "/docs/a.txt" the first slash found is at 5, giving 4 characters from 1; the next search
    // finds none, and npos as the length takes the rest.
    const std::string_view name = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (!CheckEntryName(name)) return Unexpected(Errorf("ungültiger Archivpfad %q", path));
    names.emplace_back(name);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return names;
}

namespace {

// What entering a folder failed with: a link or a file where the folder
// belongs says so.
Error notAFolder(const Error& err, const std::string& shown) {
  // ELOOP is what O_NOFOLLOW reports for a symbolic link, ENOTDIR what a non-folder gives; other
  // errors pass through unchanged.
  const int code = ErrnoOf(err);
  if (code == ELOOP || code == ENOTDIR) return Errorf("%s: kein Ordner (symbolischer Link oder Datei im Weg)", shown);
  return err;
}

}  // namespace

RestoreFile::RestoreFile(sys::File file, int dir_fd, std::string temp_name, std::string name)
    : file_(std::move(file)), dir_fd_(dir_fd), temp_name_(std::move(temp_name)), name_(std::move(name)) {}

// Until done_ is set the temporary file still exists and has to go. The folder descriptor is
// closed last, because unlinkat needs it.
RestoreFile::~RestoreFile() {
  if (!done_) {
    (void)file_.Close();
    ::unlinkat(dir_fd_, temp_name_.c_str(), 0);
  }
  ::close(dir_fd_);
}

Result<void> RestoreFile::Write(std::string_view data) { return file_.Write(data); }

// An error before the rename leaves done_ false, so the destructor still removes the temporary
// file.
Result<void> RestoreFile::Commit() {
  if (done_) return Unexpected(sys::ErrFileClosed);
  if (mtime_) {
    // Set after the last write, which would otherwise move the time again, and before Close, since
    // futimens needs the descriptor. UTIME_OMIT leaves the access time alone.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(*mtime_), 0}};
    if (::futimens(file_.fd(), times) != 0) return Unexpected(SysError("utimes", file_.path(), errno));
  }
  CORVID_TRY(file_.Close());
  if (::renameat(dir_fd_, temp_name_.c_str(), dir_fd_, name_.c_str()) != 0) {
    // Saved first, because unlinkat may overwrite errno.
    const int err = errno;
    ::unlinkat(dir_fd_, temp_name_.c_str(), 0);
    // The temporary file has been dealt with, so the destructor must not unlink that name again.
    done_ = true;
    return Unexpected(SysError("rename", sys::DirName(file_.path()) + "/" + name_, err));
  }
  done_ = true;
  return {};
}

Result<std::unique_ptr<RestoreTarget>> RestoreTarget::Open(const std::string& dir) {
  // Links on the way are followed as the kernel would; folders are made
  // and entered as a writer's (sys::OpenDirAt: nothing in another user's
  // folder on a mount that finds every name by path).
  CORVID_ASSIGN_OR_RETURN(
      sys::File opened,
      sys::OpenDirPath(dir, sys::DirWalk{.create_mode = 0700,
                                         .follow = [](const struct stat&, const struct stat&) { return true; }}));
  // Release gives up the File's ownership; from here the target's destructor closes the
  // descriptor.
  return std::unique_ptr<RestoreTarget>(new RestoreTarget(dir, opened.Release()));
}

Result<std::unique_ptr<RestoreTarget>> RestoreTarget::OpenAt(const sys::File& parent, const std::string& name,
                                                             std::string path) {
  CORVID_TRY(CheckEntryName(name));
  auto dir = sys::OpenOwnDirAt(parent.fd(), name, 0700, path);
  if (!dir) return Unexpected(notAFolder(dir.error(), path));
  return std::unique_ptr<RestoreTarget>(new RestoreTarget(std::move(path), dir->Release()));
}

RestoreTarget::~RestoreTarget() {
  for (int fd : open_fds_) ::close(fd);
  ::close(root_fd_);
}

std::string RestoreTarget::display(const std::vector<std::string>& names, size_t count) const {
  std::string p = path_;
  for (size_t i = 0; i < count; ++i) p += "/" + names[i];
  return p;
}

// open_names_ and open_fds_ run in step: open_fds_[i] is the folder open_names_[i] inside the one
// before it. The result is borrowed and may be closed by the next call, so callers must neither
// close nor keep it.
Result<int> RestoreTarget::enter(const std::vector<std::string>& names, size_t count) {
  size_t common = 0;
  while (common < open_names_.size() && common < count && open_names_[common] == names[common]) ++common;
  // Going from a/b/c to a/d shares one name: c and b are closed, and d is then opened inside the a
  // that is still open.
  while (open_fds_.size() > common) {
    ::close(open_fds_.back());
    open_fds_.pop_back();
    open_names_.pop_back();
  }
  for (size_t i = common; i < count; ++i) {
    CORVID_TRY(CheckEntryName(names[i]));
    const int parent = i == 0 ? root_fd_ : open_fds_[i - 1];
    auto dir = sys::OpenDirAt(parent, names[i], 0700, display(names, i + 1));
    if (!dir) return Unexpected(notAFolder(dir.error(), display(names, i + 1)));
    // Recorded one by one, so if a later name fails, the folders entered so far stay usable for
    // the next call.
    open_fds_.push_back(dir->Release());
    open_names_.push_back(names[i]);
  }
  return count == 0 ? root_fd_ : open_fds_[count - 1];
}

Result<void> RestoreTarget::MakeDirs(const std::vector<std::string>& names) {
  CORVID_TRY(enter(names, names.size()));
  return {};
}

Result<std::optional<struct stat>> RestoreTarget::Stat(const std::vector<std::string>& dirs,
                                                       const std::string& name) {
  CORVID_TRY(CheckEntryName(name));
  CORVID_ASSIGN_OR_RETURN(int dir_fd, enter(dirs, dirs.size()));
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW describes a link itself, so a dangling link counts as present.
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<struct stat>();
    return Unexpected(SysError("stat", display(dirs, dirs.size()) + "/" + name, errno));
  }
  return std::optional<struct stat>(st);
}

Result<std::unique_ptr<RestoreFile>> RestoreTarget::CreateFile(const std::vector<std::string>& dirs,
                                                               const std::string& name, mode_t mode) {
  CORVID_TRY(CheckEntryName(name));
  CORVID_ASSIGN_OR_RETURN(int dir_fd, enter(dirs, dirs.size()));
  const std::string where = display(dirs, dirs.size());
  // O_EXCL makes a taken name fail with EEXIST instead of opening what is there; each retry draws
  // a new random name.
  for (int attempt = 0; attempt < 16; ++attempt) {
    CORVID_ASSIGN_OR_RETURN(std::string noise, base::RandomString(6));
    const std::string temp = ".corvid-restore-" + base::HexEncode(noise);
    // The mask drops execute and set-id bits: 0755 becomes 0644 before the process mask applies.
    const int fd = ::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0666);
    if (fd < 0) {
      if (errno == EEXIST || errno == EINTR) continue;
      return Unexpected(SysError("create", where + "/" + name, errno));
    }
    // The file may outlive this path in the target: a later enter can close dir_fd, while Commit
    // and the destructor still need the folder.
    const int keep = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (keep < 0) {
      const int err = errno;
      ::close(fd);
      ::unlinkat(dir_fd, temp.c_str(), 0);
      return Unexpected(SysError("dup", where, err));
    }
    return std::make_unique<RestoreFile>(sys::File(fd, where + "/" + temp), keep, temp, name);
  }
  return Unexpected(Errorf("%s: kein freier temporärer Name", where));
}

}  // namespace corvid::pbs
