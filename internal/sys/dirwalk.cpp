#include "sys/dirwalk.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "base/encoding.h"
#include "base/format.h"
#include "base/random.h"
#include "base/strings.h"
#include "sys/mounts.h"

namespace corvid::sys {
namespace {

// The kernel's limit of links followed in one lookup.
constexpr int kMaxLinks = 40;

std::function<void(int, const std::string&)> dir_made_for_testing;

std::mutex by_path_for_testing_mu;
std::map<dev_t, bool> by_path_for_testing;

std::optional<bool> byPathForTesting(dev_t dev) {
  std::lock_guard<std::mutex> lock(by_path_for_testing_mu);
  auto it = by_path_for_testing.find(dev);
  if (it == by_path_for_testing.end()) return std::nullopt;
  return it->second;
}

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

// Links in /proc are the kernel's own: /proc/self/fd/1 leads to an open
// pipe, not to the text it reads as. The kernel follows them.
bool onProc(int fd) {
  struct statfs fs {};
  return ::fstatfs(fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// One walk from "/" through the names of a path: the folders entered so
// far with their paths (".." goes back one), the links followed.
class Walker {
 public:
  explicit Walker(const DirWalk& how) : how_(how) {}

  Result<std::deque<std::string>> start(std::string_view path) {
    CORVID_TRY(RefuseNulInPath("open", path));
    if (path.empty()) return Unexpected(SysError("open", path, ENOENT));
    std::string abs(path);
    if (abs[0] != '/') {
      // The working folder as the kernel has it (no links in it).
      char buf[PATH_MAX];
      if (::getcwd(buf, sizeof buf) == nullptr) return Unexpected(SysError("getcwd", ".", errno));
      abs = std::string(buf) + "/" + abs;
    }
    CORVID_ASSIGN_OR_RETURN(File root, File::OpenFile("/", O_RDONLY | O_DIRECTORY));
    open_.push_back(std::move(root));
    shown_.emplace_back("/");
    return splitNames(abs);
  }

  int top() const { return open_.back().fd(); }
  const std::string& place() const { return shown_.back(); }
  std::string here(std::string_view name) const { return child(place(), name); }
  File takeTop() { return std::move(open_.back()); }

  // Enters the folder name of the top folder (made when missing and the
  // walk makes folders); a link there is followed as the rule allows.
  Result<void> enter(const std::string& name, std::deque<std::string>& todo) {
    if (name == "..") {
      if (open_.size() > 1) {
        open_.pop_back();
        shown_.pop_back();
      }
      return {};
    }
    const std::string at = here(name);
    struct stat st {};
    const bool missing = ::fstatat(top(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
    if (missing && how_.create_mode != 0 && how_.accept) CORVID_TRY(how_.accept(at));
    auto next = OpenDirAt(top(), name, how_.create_mode, at);
    if (next) {
      made_ = made_ || missing;
      push(std::move(*next), at);
      return {};
    }
    if (ErrnoOf(next.error()) != ELOOP) return Unexpected(next.error());
    CORVID_ASSIGN_OR_RETURN(bool by_kernel, follow(name, at, next.error(), todo));
    if (!by_kernel) return {};
    int fd;
    do {
      fd = ::openat(top(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Unexpected(SysError("open", at, errno));
    push(File(fd, at), at);
    return {};
  }

  // The link name of the top folder, if the rule allows it: its target's
  // names go in front of todo, or, for a link of the kernel's own, true
  // (the kernel is to follow it). refused is the error when nothing may
  // be followed.
  Result<bool> follow(const std::string& name, const std::string& at, const Error& refused,
                      std::deque<std::string>& todo) {
    // Below a folder made by this walk, a link was put there meanwhile.
    if (made_ || !how_.follow) return Unexpected(refused);
    struct stat holder {}, link {};
    if (::fstat(top(), &holder) != 0 || ::fstatat(top(), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISLNK(link.st_mode)) {
      return Unexpected(refused);
    }
    if (!how_.follow(holder, link)) {
      if (how_.refused != nullptr) return Unexpected(Errorf("%s: %w", at, *how_.refused));
      return Unexpected(refused);
    }
    if (++links_ > kMaxLinks) return Unexpected(SysError("open", at, ELOOP));
    if (onProc(top())) return true;
    CORVID_ASSIGN_OR_RETURN(std::string target, readLinkAt(top(), name, at));
    if (target[0] == '/') {
      open_.resize(1);
      shown_.resize(1);
    }
    pushFront(todo, target);
    return false;
  }

 private:
  void push(File f, const std::string& at) {
    open_.push_back(std::move(f));
    shown_.push_back(at);
  }

  const DirWalk& how_;
  std::vector<File> open_;
  std::vector<std::string> shown_;
  int links_ = 0;
  bool made_ = false;  // a folder on the way was made by this walk
};

}  // namespace

void SetDirMadeForTesting(std::function<void(int dir_fd, const std::string& name)> seam) {
  dir_made_for_testing = std::move(seam);
}

Result<File> OpenDirAt(int dir_fd, std::string_view name, mode_t create_mode, std::string_view shown) {
  CORVID_ASSIGN_OR_RETURN(EnteredDir entered, EnterDirAt(dir_fd, name, create_mode, shown));
  return std::move(entered.dir);
}

namespace {

// Removes the folder name in dir_fd, made by this process and opened as
// st, while the name still leads to it and it is empty. What the name
// leads to may also be an empty folder someone put in its place; whoever
// could do that there could remove it as well. A folder that holds
// something stays.
void removeIfStillEmpty(int dir_fd, const std::string& name, const struct stat& st) {
  struct stat now {};
  if (::fstatat(dir_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(now, st)) {
    (void)::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
  }
}

}  // namespace

Result<EnteredDir> EnterDirAt(int dir_fd, std::string_view name_in, mode_t create_mode, std::string_view shown) {
  CORVID_TRY(RefuseNulInPath("open", name_in));
  const std::string name(name_in);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return Unexpected(SysError("open", shown, EINVAL));
  }
  // A writer's folder: nothing is made or entered in another user's
  // folder where the mount resolves by path.
  const bool writes = create_mode != 0;
  if (writes) CORVID_TRY(RefuseOthersFolderByPath(dir_fd, DirName(shown)));
  bool made = false;
  int fd = openDirNoFollow(dir_fd, name);
  if (fd < 0 && errno == ENOENT && create_mode != 0) {
    if (::mkdirat(dir_fd, name.c_str(), create_mode) == 0) {
      made = true;
      if (dir_made_for_testing) dir_made_for_testing(dir_fd, name);
    } else if (errno != EEXIST) {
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
  File dir(fd, std::string(shown));
  if (writes) {
    if (auto refused = RefuseOthersFolderByPath(dir.fd(), shown); !refused) {
      struct stat st {};
      if (made && ::fstat(dir.fd(), &st) == 0) removeIfStillEmpty(dir_fd, name, st);
      return Unexpected(refused.error());
    }
  }
  return EnteredDir{.dir = std::move(dir), .made = made};
}

namespace {

// "uid 1001 (alice)", or "uid 1001" for a user the system has no name for.
std::string ownerText(uid_t uid) {
  std::string buf(16384, '\0');
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_name != nullptr) {
    return Sprintf("uid %d (%s)", uid, found->pw_name);
  }
  return Sprintf("uid %d", uid);
}

// "0755", "1777".
std::string modeText(const struct stat& st) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return mode;
}

// A file made to learn something and removed again: its name goes when
// it is dropped, while the name still leads to it (one who may rename in
// its folder may have put something else there meanwhile).
class ProbeFile {
 public:
  ProbeFile(int dir_fd, std::string name, File file)
      : dir_fd_(dir_fd), name_(std::move(name)), file_(std::move(file)) {}
  ProbeFile(const ProbeFile&) = delete;
  ProbeFile& operator=(const ProbeFile&) = delete;
  ~ProbeFile() { (void)Remove(); }

  const File& file() const { return file_; }

  Result<void> Remove() {
    if (name_.empty()) return {};
    const std::string name = std::move(name_);
    name_.clear();
    struct stat mine {}, there {};
    if (::fstat(file_.fd(), &mine) != 0) return Unexpected(SysError("stat", file_.path(), errno));
    if (::fstatat(dir_fd_, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return {};
      return Unexpected(SysError("stat", file_.path(), errno));
    }
    if (!SameFile(mine, there)) return {};
    if (::unlinkat(dir_fd_, name.c_str(), 0) != 0 && errno != ENOENT) {
      return Unexpected(SysError("remove", file_.path(), errno));
    }
    return {};
  }

 private:
  int dir_fd_;
  std::string name_;
  File file_;
};

bool probe_with_name_for_testing = false;

// The owner the file system shows for what this thread makes in the open
// folder dir_fd (shown_dir its path, holder its status): that of a new
// file made there for the purpose, read through its own descriptor. Made
// without a name where the file system can (O_TMPFILE): nothing there to
// rename away, and it goes with its descriptor. Elsewhere (NFS, SMB, FAT,
// fuseblk) under a name no one else picks, exclusively, never through a
// link, and removed again while the name leads to it; in a folder of
// another user, who may rename it away and keep it, it is hers from the
// moment its owner is read, so what she may keep is a file of her own.
Result<uid_t> ownerOfWhatIsMadeIn(int dir_fd, const std::string& shown_dir, const struct stat& holder) {
  if (!probe_with_name_for_testing) {
    int fd;
    do {
      fd = ::openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      const File probe(fd, shown_dir);
      struct stat st {};
      if (::fstat(probe.fd(), &st) != 0) return Unexpected(SysError("stat", shown_dir, errno));
      return st.st_uid;
    }
    // Not made: the file system (or the kernel) has no files without a
    // name; any other failure says the named one would fail too.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOSYS) {
      return Unexpected(SysError("create a file without a name in", shown_dir, errno));
    }
  }
  const bool hers = holder.st_uid != 0 && holder.st_uid != ::geteuid();
  for (int attempt = 0;; ++attempt) {
    CORVID_ASSIGN_OR_RETURN(std::string rnd, base::RandomString(8));
    const std::string name = ".corvid-owner-" + base::HexEncode(rnd);
    const std::string shown = JoinPath(shown_dir, name);
    int fd;
    do {
      fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      if (errno == EEXIST && attempt < 3) continue;
      return Unexpected(SysError("create", shown, errno));
    }
    ProbeFile probe(dir_fd, name, File(fd, shown));
    struct stat st {};
    if (::fstat(probe.file().fd(), &st) != 0) return Unexpected(SysError("stat", shown, errno));
    // Where the file system lets us give it away; where it does not (root
    // squashed, no owners kept) it shows what the file system gives anyway.
    if (hers && st.st_uid != holder.st_uid) (void)::fchown(probe.file().fd(), holder.st_uid, holder.st_gid);
    CORVID_TRY(probe.Remove());
    return st.st_uid;
  }
}

}  // namespace

void SetProbeWithNameForTesting(bool named) { probe_with_name_for_testing = named; }

namespace {

// What the rules for FUSE mounts need to know of the file system that
// holds an open file.
struct MountSeen {
  struct stat st {};
  bool fuse = false;     // served by a FUSE daemon, on a block device or not
  bool by_path = false;  // its daemon finds every name by path
};

Result<MountSeen> seeMount(int fd) {
  MountSeen seen;
  const std::string shown = "/proc/self/fd/" + std::to_string(fd);
  if (::fstat(fd, &seen.st) != 0) return Unexpected(SysError("stat", shown, errno));
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return Unexpected(SysError("statfs", shown, errno));
  // fuseblk has the same magic.
  seen.fuse = fs.f_type == FUSE_SUPER_MAGIC;
  // FUSE on a block device (fuseblk) has that device; one that passes
  // another tree through has an anonymous one (major 0).
  seen.by_path = byPathForTesting(seen.st.st_dev).value_or(seen.fuse && major(seen.st.st_dev) == 0);
  return seen;
}

// The mount point of mount, or what names it where the table shows none.
std::string mountShown(const std::optional<MountInfo>& mount, dev_t dev) {
  if (mount && !mount->point.empty()) return mount->point;
  return Sprintf("the mount of device %d:%d", major(dev), minor(dev));
}

// The folder at path opened as a writer that works by path reaches it
// (links followed); -1 with errno where it cannot be.
int openFolderFollowing(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

Result<std::optional<std::string>> MountResolvingByPath(int fd) {
  CORVID_ASSIGN_OR_RETURN(MountSeen seen, seeMount(fd));
  if (!seen.by_path) return std::optional<std::string>();
  return std::optional<std::string>(mountShown(MountOf(fd, seen.st.st_dev), seen.st.st_dev));
}

void SetResolvesByPathForTesting(dev_t dev, std::optional<bool> judged) {
  std::lock_guard<std::mutex> lock(by_path_for_testing_mu);
  if (judged) {
    by_path_for_testing[dev] = *judged;
  } else {
    by_path_for_testing.erase(dev);
  }
}

Result<void> RefuseOthersFolderByPath(int dir, std::string_view shown) {
  CORVID_ASSIGN_OR_RETURN(MountSeen seen, seeMount(dir));
  if (!seen.fuse && !seen.by_path) return {};
  const std::optional<MountInfo> mount = MountOf(dir, seen.st.st_dev);
  const std::string at = mountShown(mount, seen.st.st_dev);
  // A daemon of this machine's (not virtiofs, served by a VM's host)
  // answers for every name there, whatever the folders show: one that
  // another user started resolves them as that user wishes.
  if (seen.fuse && (!mount || IsFuseType(mount->type))) {
    const std::optional<uid_t> starter = mount ? FuseDaemonUser(*mount) : std::nullopt;
    if (!starter) {
      return Unexpected(Errorf(
          "%s is on %s, a FUSE mount whose daemon's user the mount table does not show: that daemon decides what "
          "every name there leads to. Restore into a folder on another mount, and move the result: %w",
          shown, at, ErrOthersFuseMount));
    }
    if (*starter != 0 && *starter != ::geteuid()) {
      return Unexpected(Errorf(
          "%s is on %s, a FUSE mount that %s started: its daemon decides what every name there leads to, so what is "
          "restored there goes where that user says, whatever the folders show. Restore into a folder on another "
          "mount, and move the result: %w",
          shown, at, ownerText(*starter), ErrOthersFuseMount));
    }
  }
  if (!seen.by_path || !OthersMayWrite(seen.st)) return {};
  return Unexpected(Errorf(
      "%s (owner %s, mode %s) is on %s, a FUSE mount that passes another folder through and finds every name by "
      "path: whoever may write that folder can put another folder, or a link to anywhere, in its place there, "
      "unseen. Restore into a folder of your own on that mount, or somewhere else, and move the result: %w",
      shown, ownerText(seen.st.st_uid), modeText(seen.st), at, ErrOthersFolderByPath));
}

namespace {

// The folder a writer that works by path writes into for path: path where
// it exists, else the nearest folder above it that does (where it would
// make the rest), links followed; nullopt where something else than a
// missing name stops the way up (for the writer to meet and report).
Result<std::optional<File>> nearestFolderFollowing(std::string_view path) {
  CORVID_TRY(RefuseNulInPath("open", path));
  std::string at(path);
  for (;;) {
    const int fd = openFolderFollowing(at);
    if (fd >= 0) return std::optional<File>(File(fd, at));
    if (errno != ENOENT) return std::optional<File>();
    std::string up = DirName(at);
    if (up == at) return std::optional<File>();
    at = std::move(up);
  }
}

}  // namespace

Result<void> RefuseOthersFolderByPathAt(std::string_view path) {
  CORVID_ASSIGN_OR_RETURN(std::optional<File> dir, nearestFolderFollowing(path));
  if (!dir) return {};
  return RefuseOthersFolderByPath(dir->fd(), dir->path());
}

Result<bool> RefuseOthersFolderByPathIfThere(std::string_view path) {
  CORVID_TRY(RefuseNulInPath("open", path));
  const std::string at(path);
  const int fd = openFolderFollowing(at);
  // Missing, or no folder: the writer makes it, or meets what is there.
  if (fd < 0) return false;
  const File dir(fd, at);
  CORVID_TRY(RefuseOthersFolderByPath(dir.fd(), at));
  return true;
}

Result<bool> FoldersBelowNeedJudging(std::string_view path) {
  CORVID_ASSIGN_OR_RETURN(std::optional<File> dir, nearestFolderFollowing(path));
  if (dir) {
    CORVID_ASSIGN_OR_RETURN(MountSeen seen, seeMount(dir->fd()));
    if (seen.by_path) return true;
  }
  // A FUSE mount at or below the place path leads to: the writer enters it
  // by path too.
  CORVID_ASSIGN_OR_RETURN(std::string place, ResolvePath(path));
  for (const MountInfo& m : Mounts()) {
    if (IsFuseType(m.type) && IsWithin(place, m.point)) return true;
  }
  return false;
}

bool OthersMayWrite(const struct stat& dir) {
  return (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (dir.st_uid != 0 && dir.st_uid != ::geteuid());
}

bool OthersMayRename(const struct stat& dir) {
  return (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (dir.st_mode & S_ISVTX) == 0;
}

Result<File> OpenOwnDirAt(int dir_fd, std::string_view name, mode_t create_mode, std::string_view shown) {
  CORVID_ASSIGN_OR_RETURN(EnteredDir entered, EnterDirAt(dir_fd, name, create_mode, shown));
  // EnterDirAt judged it already where it was a writer's walk.
  if (create_mode == 0) CORVID_TRY(RefuseOthersFolderByPath(entered.dir.fd(), shown));
  // There the folder opened tells nothing of what its name leads to, nor
  // does a file made beside it: EnterDirAt's rule decides alone.
  CORVID_ASSIGN_OR_RETURN(std::optional<std::string> by_path, MountResolvingByPath(entered.dir.fd()));
  if (by_path) return std::move(entered.dir);
  struct stat st {};
  if (::fstat(entered.dir.fd(), &st) != 0) return Unexpected(SysError("stat", shown, errno));
  // Why a folder made here is judged as one found there, for the error.
  std::string made_note;
  if (entered.made) {
    const std::string holder_shown = DirName(std::string(shown));
    struct stat holder {};
    if (::fstat(dir_fd, &holder) != 0) return Unexpected(SysError("stat", holder_shown, errno));
    if (OthersMayRename(holder)) {
      made_note = Sprintf("; made by this restore, in a folder (mode %s) where others may put another in its place",
                          modeText(holder));
    } else {
      // No one else may rename what the holder has, but its owner may,
      // whatever its mode says (and root where root is squashed). What
      // was entered right after the mkdirat is the folder made where it
      // shows the owner this file system gives what we make: the user we
      // make as, or, where the file system shows another (a mount with
      // uid=, NFS with root_squash), what a file we make beside it shows.
      const uid_t maker = MakingUser();
      if (st.st_uid == maker) return std::move(entered.dir);
      const Result<uid_t> given = ownerOfWhatIsMadeIn(dir_fd, holder_shown, holder);
      if (given && *given == st.st_uid) return std::move(entered.dir);
      if (given) {
        made_note = Sprintf(
            "; this restore made one there, in a folder of %s, and the name led to this one after: what it makes "
            "there shows %s",
            ownerText(holder.st_uid), ownerText(*given));
      } else {
        made_note = Sprintf(
            "; this restore made one there, in a folder of %s, but it shows another owner than %s, the user it made "
            "it as, and the owner this file system gives what it makes could not be learnt: %s",
            ownerText(holder.st_uid), ownerText(maker), given.error().message());
      }
    }
  }
  if (!OthersMayWrite(st)) return std::move(entered.dir);
  // Ours is not left behind.
  if (entered.made) removeIfStillEmpty(dir_fd, std::string(name), st);
  return Unexpected(Errorf("%s (owner %s, mode %s%s): %w", shown, ownerText(st.st_uid), modeText(st), made_note,
                           ErrForeignFolder));
}

bool RootOwnedLink(const struct stat& holder, const struct stat& link) {
  return S_ISLNK(link.st_mode) && link.st_uid == 0 && holder.st_uid == 0 &&
         (holder.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

Result<File> OpenDirPath(std::string_view path, const DirWalk& how) {
  Walker w(how);
  CORVID_ASSIGN_OR_RETURN(std::deque<std::string> todo, w.start(path));
  while (!todo.empty()) {
    const std::string name = std::move(todo.front());
    todo.pop_front();
    CORVID_TRY(w.enter(name, todo));
  }
  if (how.accept) CORVID_TRY(how.accept(w.place()));
  // Also where the walk ended without entering a folder by name ("/", a
  // link the kernel followed).
  if (how.create_mode != 0) CORVID_TRY(RefuseOthersFolderByPath(w.top(), w.place()));
  return w.takeTop();
}

Result<LastName> WalkToLastName(std::string_view path, const DirWalk& how) {
  Walker w(how);
  CORVID_ASSIGN_OR_RETURN(std::deque<std::string> todo, w.start(path));
  while (!todo.empty()) {
    const std::string name = std::move(todo.front());
    todo.pop_front();
    if (!todo.empty() || name == "..") {
      CORVID_TRY(w.enter(name, todo));
      continue;
    }
    struct stat st {};
    if (::fstatat(w.top(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
      const std::string place = w.place();
      return LastName{.dir = w.takeTop(), .place = place, .name = name};
    }
    const std::string at = w.here(name);
    CORVID_ASSIGN_OR_RETURN(bool by_kernel, w.follow(name, at, SysError("open", at, ELOOP), todo));
    if (!by_kernel) continue;
    const int fd = ::openat(w.top(), name.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return Unexpected(SysError("open", at, errno));
    const std::string place = w.place();
    return LastName{.dir = w.takeTop(), .place = place, .name = name, .object = File(fd, at)};
  }
  const std::string place = w.place();
  return LastName{.dir = w.takeTop(), .place = place, .name = ""};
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
