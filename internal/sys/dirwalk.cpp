#include "sys/dirwalk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <vector>

namespace corvid::sys {
namespace {

// The kernel's limit of links followed in one lookup.
constexpr int kMaxLinks = 40;

int openDirNoFollow(int dir_fd, const std::string& name) {
  int fd;
  do {
    fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The names of path in order (empty ones and "." left out, ".." kept).
std::deque<std::string> splitNames(std::string_view path) {
  std::deque<std::string> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view name = path.substr(i, j - i);
    if (!name.empty() && name != ".") out.emplace_back(name);
    i = j + 1;
  }
  return out;
}

// Puts the names of a link's target in front of the names still to walk.
void pushFront(std::deque<std::string>& todo, std::string_view target) {
  std::deque<std::string> names = splitNames(target);
  todo.insert(todo.begin(), names.begin(), names.end());
}

Result<std::string> readLinkAt(int dir_fd, const std::string& name, const std::string& shown) {
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlinkat(dir_fd, name.c_str(), target.data(), target.size());
  if (n < 0) return Unexpected(SysError("readlink", shown, errno));
  if (n == 0 || static_cast<size_t>(n) >= target.size()) return Unexpected(SysError("readlink", shown, EINVAL));
  target.resize(static_cast<size_t>(n));
  return target;
}

std::string child(const std::string& dir, std::string_view name) {
  return dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
}

}  // namespace

Result<File> OpenDirAt(int dir_fd, std::string_view name_in, mode_t create_mode, std::string_view shown) {
  CORVID_TRY(RefuseNulInPath("open", name_in));
  const std::string name(name_in);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return Unexpected(SysError("open", shown, EINVAL));
  }
  int fd = openDirNoFollow(dir_fd, name);
  if (fd < 0 && errno == ENOENT && create_mode != 0) {
    if (::mkdirat(dir_fd, name.c_str(), create_mode) != 0 && errno != EEXIST) {
      return Unexpected(SysError("mkdir", shown, errno));
    }
    // Whatever is there now is entered under the same rule: a link put in
    // place of the new folder is refused like any other.
    fd = openDirNoFollow(dir_fd, name);
  }
  if (fd < 0) {
    int err = errno;
    // With O_DIRECTORY the kernel may call a link "not a directory".
    struct stat st {};
    if (err == ENOTDIR && ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      err = ELOOP;
    }
    return Unexpected(SysError("open", shown, err));
  }
  return File(fd, std::string(shown));
}

bool RootOwnedLink(const struct stat& holder, const struct stat& link) {
  return S_ISLNK(link.st_mode) && link.st_uid == 0 && holder.st_uid == 0 &&
         (holder.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

Result<File> OpenDirPath(std::string_view path, const DirWalk& how) {
  CORVID_TRY(RefuseNulInPath("open", path));
  if (path.empty() || path[0] != '/') return Unexpected(SysError("open", path, EINVAL));
  CORVID_ASSIGN_OR_RETURN(File root, File::OpenFile("/", O_RDONLY | O_DIRECTORY));
  // The folders entered so far with their paths; ".." goes back one.
  std::vector<File> open;
  std::vector<std::string> shown = {"/"};
  open.push_back(std::move(root));
  std::deque<std::string> todo = splitNames(path);
  int links = 0;
  while (!todo.empty()) {
    const std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == "..") {
      if (open.size() > 1) {
        open.pop_back();
        shown.pop_back();
      }
      continue;
    }
    const std::string here = child(shown.back(), name);
    auto next = OpenDirAt(open.back().fd(), name, how.create_mode, here);
    if (next) {
      open.push_back(std::move(*next));
      shown.push_back(here);
      continue;
    }
    if (ErrnoOf(next.error()) != ELOOP || !how.follow) return Unexpected(next.error());
    struct stat holder {}, link {};
    if (::fstat(open.back().fd(), &holder) != 0 ||
        ::fstatat(open.back().fd(), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 || !how.follow(holder, link)) {
      return Unexpected(next.error());
    }
    if (++links > kMaxLinks) return Unexpected(SysError("open", here, ELOOP));
    CORVID_ASSIGN_OR_RETURN(std::string target, readLinkAt(open.back().fd(), name, here));
    if (target[0] == '/') {
      open.resize(1);
      shown.resize(1);
    }
    pushFront(todo, target);
  }
  return std::move(open.back());
}

Result<std::string> ResolvePath(std::string_view path) {
  CORVID_TRY(RefuseNulInPath("resolve", path));
  if (path.empty()) return Unexpected(SysError("resolve", path, ENOENT));
  std::string cur = "/";
  if (path[0] != '/') {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) == nullptr) return Unexpected(SysError("getcwd", ".", errno));
    cur = buf;
  }
  std::deque<std::string> todo = splitNames(path);
  // Names appended to cur that do not exist (yet).
  int missing = 0;
  int links = 0;
  while (!todo.empty()) {
    const std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == "..") {
      // cur's existing part has no links left in it: its parent is the
      // parent the kernel finds.
      cur = DirName(cur);
      if (missing > 0) --missing;
      continue;
    }
    const std::string next = child(cur, name);
    if (missing > 0) {
      cur = next;
      ++missing;
      continue;
    }
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      // Missing (or not reachable): made as a folder when the restore
      // creates its way there.
      cur = next;
      missing = 1;
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      cur = next;
      continue;
    }
    if (++links > kMaxLinks) return Unexpected(SysError("resolve", path, ELOOP));
    CORVID_ASSIGN_OR_RETURN(std::string target, readLinkAt(AT_FDCWD, next, next));
    if (target[0] == '/') cur = "/";
    pushFront(todo, target);
  }
  return cur;
}

}  // namespace corvid::sys
