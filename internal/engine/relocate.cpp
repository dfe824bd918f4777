// The restore-target guard, and the move of staged files to their original
// places.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>

#include "base/strings.h"
#include "engine/engine.h"
#include "sys/dirwalk.h"
#include "sys/files.h"

namespace corvid::engine {

namespace {

// Folders no restore may write into.
constexpr std::string_view kProtectedRoots[] = {"/etc",  "/bin", "/sbin", "/usr", "/lib",  "/lib64",         "/boot",
                                                 "/proc", "/sys", "/dev",  "/run", "/root", "/var/spool/cron"};

// Relocation errors kept in the job's error text before the rest is counted.
constexpr size_t kMaxRelocationErrors = 5;

Error errnoError(std::string_view what, const std::string& path, int err) {
  return Errorf("%s %s: %s", what, path, std::strerror(err));
}

Result<std::string> absolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return sys::CleanPath(path);
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return Unexpected(errnoError("getcwd", ".", errno));
  return sys::JoinPath(buf, path);
}

bool sameMtime(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

bool newerMtime(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec > b.st_mtim.tv_sec ||
         (a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec > b.st_mtim.tv_nsec);
}

Error joinErrors(const std::vector<Error>& errs) {
  std::string text;
  for (size_t i = 0; i < errs.size() && i < kMaxRelocationErrors; ++i) {
    if (i > 0) text += "\n";
    text += errs[i].message();
  }
  if (errs.size() > kMaxRelocationErrors) {
    text += Sprintf("\n… und %d weitere Fehler", errs.size() - kMaxRelocationErrors);
  }
  return Error(text);
}

// A name in a folder held open: where a move starts or ends.
struct At {
  int dir;
  std::string name;
  std::string shown;  // the whole path, for messages
};

// A new name beside dst.name for the copy that is renamed over it.
std::string tempBeside(const At& dst) { return "." + dst.name + ".corvid-" + Uuid::NewRandom().String(); }

// The copy fallback for a regular file: a new file beside dst, created
// exclusively (nothing planted there is followed), with src's content,
// owner, mode and modification time, then renamed over dst.
Result<void> copyRegular(const At& src, const struct stat& st, const At& dst) {
  const int in_fd = ::openat(src.dir, src.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in_fd < 0) return Unexpected(errnoError("open", src.shown, errno));
  sys::File in(in_fd, src.shown);
  const std::string tmp = tempBeside(dst);
  const std::string tmp_shown = sys::JoinPath(sys::DirName(dst.shown), tmp);
  const int out_fd = ::openat(dst.dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out_fd < 0) return Unexpected(errnoError("create", tmp_shown, errno));
  sys::File out(out_fd, tmp_shown);
  Releaser drop_tmp([&] { (void)::unlinkat(dst.dir, tmp.c_str(), 0); });

  std::string buf(1 << 20, '\0');
  for (;;) {
    CORVID_ASSIGN_OR_RETURN(size_t n, in.Read(buf.data(), buf.size()));
    if (n == 0) break;
    CORVID_TRY(out.Write(std::string_view(buf.data(), n)));
  }
  if (::fchown(out.fd(), st.st_uid, st.st_gid) != 0) return Unexpected(errnoError("chown", tmp_shown, errno));
  mode_t mode = st.st_mode & 07777;
  if ((mode & 0777) == 0) mode = 0644;
  CORVID_TRY(out.Chmod(mode));
  const struct timespec times[2] = {{0, UTIME_NOW}, st.st_mtim};
  (void)::futimens(out.fd(), times);  // a time that cannot be set loses nothing
  CORVID_TRY(out.Sync());
  CORVID_TRY(out.Close());
  if (::renameat(dst.dir, tmp.c_str(), dst.dir, dst.name.c_str()) != 0) {
    return Unexpected(errnoError("rename", dst.shown, errno));
  }
  drop_tmp = Releaser();
  return {};
}

// The copy fallback for a symbolic link: the same link made beside dst and
// renamed over it.
Result<void> copyLink(const At& src, const struct stat& st, const At& dst) {
  std::string target(4096, '\0');
  const ssize_t n = ::readlinkat(src.dir, src.name.c_str(), target.data(), target.size());
  if (n < 0) return Unexpected(errnoError("readlink", src.shown, errno));
  target.resize(static_cast<size_t>(n));
  const std::string tmp = tempBeside(dst);
  if (::symlinkat(target.c_str(), dst.dir, tmp.c_str()) != 0) return Unexpected(errnoError("symlink", dst.shown, errno));
  Releaser drop_tmp([&] { (void)::unlinkat(dst.dir, tmp.c_str(), 0); });
  if (::fchownat(dst.dir, tmp.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0) {
    return Unexpected(errnoError("chown", dst.shown, errno));
  }
  if (::renameat(dst.dir, tmp.c_str(), dst.dir, dst.name.c_str()) != 0) {
    return Unexpected(errnoError("rename", dst.shown, errno));
  }
  drop_tmp = Releaser();
  return {};
}

// Renames src to dst, or copies and removes src where renaming fails (across
// file systems). Both ends are names in folders held open, so neither a
// link at dst nor a folder swapped since it was opened is written through.
Result<void> moveAt(const At& src, const At& dst) {
  if (::renameat(src.dir, src.name.c_str(), dst.dir, dst.name.c_str()) == 0) return {};
  struct stat st {};
  if (::fstatat(src.dir, src.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Unexpected(errnoError("lstat", src.shown, errno));
  }
  if (S_ISREG(st.st_mode)) {
    CORVID_TRY(copyRegular(src, st, dst));
  } else if (S_ISLNK(st.st_mode)) {
    CORVID_TRY(copyLink(src, st, dst));
  } else {
    return Unexpected(Errorf("%s: weder Datei noch symbolischer Link — kann nicht kopiert werden", src.shown));
  }
  if (::unlinkat(src.dir, src.name.c_str(), 0) != 0) return Unexpected(errnoError("remove", src.shown, errno));
  return {};
}

// The names in an open folder, sorted.
Result<std::vector<std::string>> readNames(const sys::File& dir) {
  const int fd = ::fcntl(dir.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Unexpected(errnoError("dup", dir.path(), errno));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return Unexpected(errnoError("open", dir.path(), err));
  }
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  const int read_err = errno;
  ::closedir(d);
  if (read_err != 0) return Unexpected(errnoError("read", dir.path(), read_err));
  std::sort(names.begin(), names.end());
  return names;
}

// Moves a staged tree to the original places. The staged folders are held
// open while their entries move, so a folder swapped for a link meanwhile
// cannot slip foreign files in; the original places are entered from "/"
// one folder at a time, and a link on the way is followed only when no one
// but root can have put it there.
class Relocator {
 public:
  Relocator(std::string policy, const std::function<void(const std::string&)>& entered)
      : policy_(std::move(policy)), entered_(entered) {}

  // The entries of the open staged folder, which belongs at the original
  // folder rel ("" for "/"); dest is that folder when it could be opened.
  // A failure of the walk itself stops it.
  Result<void> walk(const sys::File& staged, const std::string& rel, const sys::File* dest) {
    CORVID_ASSIGN_OR_RETURN(std::vector<std::string> names, readNames(staged));
    for (const auto& name : names) {
      const std::string x = staged.path() + "/" + name;
      const std::string d = rel + "/" + name;
      struct stat xst {};
      if (::fstatat(staged.fd(), name.c_str(), &xst, AT_SYMLINK_NOFOLLOW) != 0) {
        return Unexpected(errnoError("lstat", x, errno));
      }
      if (S_ISDIR(xst.st_mode)) {
        CORVID_ASSIGN_OR_RETURN(sys::File sub, sys::OpenDirAt(staged.fd(), name, 0, x));
        if (entered_) entered_(x);
        auto made = original(d, d);
        if (!made) errs.push_back(made.error());
        CORVID_TRY(walk(sub, d, made ? &*made : nullptr));
        continue;
      }
      std::optional<sys::File> opened;
      if (dest == nullptr) {
        auto parent = original(rel.empty() ? "/" : rel, d);
        if (!parent) {
          errs.push_back(parent.error());
          continue;
        }
        opened = std::move(*parent);
      }
      const sys::File& parent = dest != nullptr ? *dest : *opened;
      // A link at the original place is judged as itself and replaced by
      // the move, never followed.
      struct stat dst_st {};
      if (::fstatat(parent.fd(), name.c_str(), &dst_st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(dst_st.st_mode)) {
          errs.push_back(Errorf("%s: Ziel existiert als Verzeichnis", d));
          continue;
        }
        if (overwriteKeeps(policy_, xst, dst_st)) continue;
      }
      if (auto r = moveAt(At{staged.fd(), name, x}, At{parent.fd(), name, d}); !r) errs.push_back(r.error());
    }
    return {};
  }

  std::vector<Error> errs;

 private:
  // The original folder dir, made (0755) where missing, for the restore of
  // path.
  Result<sys::File> original(const std::string& dir, const std::string& path) {
    auto f = sys::OpenDirPath(dir, sys::DirWalk{.create_mode = 0755, .follow = sys::RootOwnedLink});
    if (!f && ErrnoOf(f.error()) == ELOOP) {
      return Unexpected(
          Errorf("%s: nicht wiederhergestellt — symbolischer Link auf dem Weg wird nicht gefolgt (%v)", path, f.error()));
    }
    return f;
  }

  const std::string policy_;
  const std::function<void(const std::string&)>& entered_;
};

}  // namespace

Result<void> SafeRestoreTarget(const std::string& target) {
  const std::string trimmed(base::TrimSpace(target));
  if (trimmed.empty()) return Unexpected(Error("kein Wiederherstellungsziel angegeben"));
  auto abs = absolutePath(trimmed);
  if (!abs) return Unexpected(Errorf("ungültiges Wiederherstellungsziel %q: %w", target, abs.error()));
  for (std::string_view root : kProtectedRoots) {
    if (sys::IsWithin(root, *abs)) {
      return Unexpected(Errorf("Wiederherstellung in das Systemverzeichnis %q ist nicht erlaubt", root));
    }
  }
  // The kernel follows symbolic links, /srv/x -> /etc is /etc also before
  // /etc/x exists, and it follows a link before it applies the ".." after
  // it: x/link/.. is the parent of the link's target. A writer that cleans
  // the path first goes where the cleaned path leads. Neither may end in a
  // system folder; roots that are links themselves (/lib -> /usr/lib) count
  // under both names.
  for (const std::string& form : {trimmed, *abs}) {
    auto real = sys::ResolvePath(form);
    if (!real) return Unexpected(Errorf("ungültiges Wiederherstellungsziel %q: %w", target, real.error()));
    for (std::string_view root : kProtectedRoots) {
      const std::string real_root = sys::ResolvePath(root).value_or(std::string(root));
      if (sys::IsWithin(root, *real) || (real_root != "/" && sys::IsWithin(real_root, *real))) {
        return Unexpected(Errorf("Wiederherstellung in das Systemverzeichnis %q ist nicht erlaubt (%s führt über "
                                 "einen symbolischen Link nach %s)",
                                 root, form, *real));
      }
    }
  }
  return {};
}

Result<void> moveFileInto(const std::string& src, const sys::File& dir, const std::string& name,
                          const std::string& shown) {
  CORVID_ASSIGN_OR_RETURN(sys::File from, sys::File::OpenFile(sys::DirName(src), O_RDONLY | O_DIRECTORY));
  return moveAt(At{from.fd(), sys::BaseName(src), src}, At{dir.fd(), name, shown});
}

Result<void> relocateToOriginal(const std::string& staging_root, const std::string& policy_in,
                                const std::function<void(const std::string&)>& entered) {
  const std::string policy = policy_in.empty() ? std::string(kDefaultOverwrite) : policy_in;
  Relocator r(policy, entered);
  // The staging folder is the job's own; the path to it is trusted.
  auto walked = [&]() -> Result<void> {
    CORVID_ASSIGN_OR_RETURN(sys::File staged, sys::File::OpenFile(sys::CleanPath(staging_root), O_RDONLY | O_DIRECTORY));
    CORVID_ASSIGN_OR_RETURN(sys::File top, sys::OpenDirPath("/", {}));
    return r.walk(staged, "", &top);
  }();
  if (!walked) r.errs.push_back(walked.error());
  if (r.errs.empty()) return {};
  return Unexpected(joinErrors(r.errs));
}

bool overwriteKeeps(std::string_view policy, const struct stat& incoming, const struct stat& existing) {
  if (policy == "never") return true;
  if (policy == "if-newer") return !newerMtime(incoming, existing);
  if (policy.empty() || policy == "if-changed") return sameMtime(incoming, existing) && incoming.st_size == existing.st_size;
  return false;
}

}  // namespace corvid::engine
