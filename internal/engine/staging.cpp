#include "engine/staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>

#include "base/format.h"
#include "base/random.h"
#include "sys/files.h"

namespace corvid::engine {

namespace {

constexpr std::string_view kLockSuffix = ".lock";

// Holds the lock of the lock file at path, or -1: when another holds it,
// when it is missing, or when the path no longer names the file we locked
// (its owner removed it meanwhile).
int tryLock(const std::string& path, bool* missing) {
  *missing = false;
  int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *missing = errno == ENOENT;
    return -1;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  struct stat held {}, named {};
  if (::fstat(fd, &held) != 0 || ::lstat(path.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
      held.st_ino != named.st_ino) {
    *missing = true;
    ::close(fd);
    return -1;
  }
  return fd;
}

// Makes parent/name with its lock held; EEXIST when either exists already.
Result<StagingDir> makeLocked(const std::string& parent, const std::string& name, mode_t mode,
                              StagingDir (*wrap)(std::string, int)) {
  const std::string folder = sys::JoinPath(parent, name);
  const std::string lock = stagingLockPath(folder);
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Unexpected(SysError("open", lock, errno));
  // A sweep that opened the new file first holds it until it removed it;
  // the name is then given up.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return Unexpected(SysError("flock", lock, EEXIST));
  }
  if (::mkdir(folder.c_str(), mode) != 0) {
    const int err = errno;
    ::unlink(lock.c_str());
    ::close(fd);
    return Unexpected(SysError("mkdir", folder, err));
  }
  if (::chmod(folder.c_str(), mode) != 0) {
    const int err = errno;
    ::rmdir(folder.c_str());
    ::unlink(lock.c_str());
    ::close(fd);
    return Unexpected(SysError("chmod", folder, err));
  }
  return wrap(folder, fd);
}

}  // namespace

std::string stagingLockPath(const std::string& folder) { return folder + std::string(kLockSuffix); }

StagingDir::StagingDir(StagingDir&& o) noexcept : path_(std::move(o.path_)), lock_fd_(o.lock_fd_) {
  o.path_.clear();
  o.lock_fd_ = -1;
}

StagingDir& StagingDir::operator=(StagingDir&& o) noexcept {
  if (this != &o) {
    (void)remove();
    path_ = std::move(o.path_);
    lock_fd_ = o.lock_fd_;
    o.path_.clear();
    o.lock_fd_ = -1;
  }
  return *this;
}

StagingDir::~StagingDir() { (void)remove(); }

Result<StagingDir> StagingDir::CreateNamed(const std::string& parent, const std::string& name, mode_t mode) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return Unexpected(Errorf("ungültiger Name eines Arbeitsordners %q", name));
  }
  CORVID_TRY(sys::MkdirAll(parent, 0700));
  return makeLocked(parent, name, mode, [](std::string p, int fd) { return StagingDir(std::move(p), fd); });
}

Result<StagingDir> StagingDir::Create(const std::string& parent, std::string_view prefix, mode_t mode) {
  CORVID_TRY(sys::MkdirAll(parent, 0700));
  Error last("no attempt");
  for (int attempt = 0; attempt < 16; ++attempt) {
    uint64_t r = 0;
    CORVID_TRY(base::RandomBytes(&r, sizeof r));
    const std::string name = std::string(prefix) + std::to_string(r % 10000000000000000000ULL);
    auto made = makeLocked(parent, name, mode, [](std::string p, int fd) { return StagingDir(std::move(p), fd); });
    if (made) return made;
    last = made.error();
    if (ErrnoOf(last) != EEXIST) break;
  }
  return Unexpected(last);
}

Result<void> StagingDir::remove() {
  if (path_.empty()) return {};
  const std::string folder = std::move(path_);
  path_.clear();
  auto removed = sys::RemoveAll(folder);
  // The lock file goes only after the folder, so that a folder never lives
  // without its lock; a folder that stays is a leftover for the sweep.
  if (removed) ::unlink(stagingLockPath(folder).c_str());
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
  return removed;
}

std::vector<std::string> sweepStaging(const std::string& parent, const std::vector<std::string_view>& prefixes) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(parent.c_str())) {
    while (const dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
    ::closedir(d);
  }
  std::vector<std::string> removed;
  for (const std::string& name : names) {
    bool ours = false;
    for (std::string_view p : prefixes) ours = ours || (name.size() > p.size() && name.starts_with(p));
    if (!ours) continue;
    const std::string path = sys::JoinPath(parent, name);
    const bool is_lock = name.ends_with(kLockSuffix);
    const std::string folder = is_lock ? path.substr(0, path.size() - kLockSuffix.size()) : path;
    // A lock file whose folder exists is dealt with at the folder's entry.
    struct stat st {};
    if (is_lock && ::lstat(folder.c_str(), &st) == 0) continue;
    const std::string lock = stagingLockPath(folder);
    bool missing = false;
    int fd = tryLock(lock, &missing);
    if (fd < 0 && !missing) continue;  // its owner lives
    if (fd < 0 && is_lock) continue;   // removed meanwhile
    if (!is_lock) {
      if (!sys::RemoveAll(folder)) {
        if (fd >= 0) ::close(fd);
        continue;
      }
      removed.push_back(folder);
    }
    if (fd >= 0) {
      ::unlink(lock.c_str());
      ::close(fd);
      if (is_lock) removed.push_back(lock);
    }
  }
  return removed;
}

}  // namespace corvid::engine
