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

#include "base/strings.h"
#include "engine/engine.h"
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

// The staged entries below dir in walk order: a folder before its
// contents, names in lexical order, links not followed. A failure of the
// walk itself stops it.
Result<void> walkTree(const std::string& dir, const std::function<void(const std::string&, const struct stat&)>& visit) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Unexpected(errnoError("open", dir, errno));
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  const int read_err = errno;
  ::closedir(d);
  if (read_err != 0) return Unexpected(errnoError("read", dir, read_err));
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    const std::string path = dir + "/" + n;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return Unexpected(errnoError("lstat", path, errno));
    visit(path, st);
    if (S_ISDIR(st.st_mode)) CORVID_TRY(walkTree(path, visit));
  }
  return {};
}

bool sameMtime(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

bool newerMtime(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec > b.st_mtim.tv_sec ||
         (a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec > b.st_mtim.tv_nsec);
}

// Whether the policy leaves the staged file x where it is because dst,
// which exists, is to be kept.
bool keepExisting(const std::string& policy, const struct stat& x, const struct stat& dst) {
  if (policy == "never") return true;
  if (policy == "if-newer") return !newerMtime(x, dst);
  if (policy == "if-changed") return sameMtime(x, dst) && x.st_size == dst.st_size;
  return false;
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

// A new name beside dst for the copy that is renamed over it.
std::string tempBeside(const std::string& dst) {
  return sys::JoinPath(sys::DirName(dst), "." + sys::BaseName(dst) + ".corvid-" + Uuid::NewRandom().String());
}

// The copy fallback for a regular file: a new file beside dst, created
// exclusively (nothing planted there is followed), with src's content,
// owner, mode and modification time, then renamed over dst.
Result<void> copyRegular(const std::string& src, const struct stat& st, const std::string& dst) {
  CORVID_ASSIGN_OR_RETURN(sys::File in, sys::File::OpenFile(src, O_RDONLY | O_NOFOLLOW));
  const std::string tmp = tempBeside(dst);
  CORVID_ASSIGN_OR_RETURN(sys::File out, sys::File::OpenFile(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
  Releaser drop_tmp([&tmp] { (void)::unlink(tmp.c_str()); });

  std::string buf(1 << 20, '\0');
  for (;;) {
    CORVID_ASSIGN_OR_RETURN(size_t n, in.Read(buf.data(), buf.size()));
    if (n == 0) break;
    CORVID_TRY(out.Write(std::string_view(buf.data(), n)));
  }
  if (::fchown(out.fd(), st.st_uid, st.st_gid) != 0) return Unexpected(errnoError("chown", tmp, errno));
  mode_t mode = st.st_mode & 07777;
  if ((mode & 0777) == 0) mode = 0644;
  CORVID_TRY(out.Chmod(mode));
  const struct timespec times[2] = {{0, UTIME_NOW}, st.st_mtim};
  (void)::futimens(out.fd(), times);  // a time that cannot be set loses nothing
  CORVID_TRY(out.Sync());
  CORVID_TRY(out.Close());
  if (::rename(tmp.c_str(), dst.c_str()) != 0) return Unexpected(errnoError("rename", dst, errno));
  drop_tmp = Releaser();
  return {};
}

// The copy fallback for a symbolic link: the same link made beside dst and
// renamed over it.
Result<void> copyLink(const std::string& src, const struct stat& st, const std::string& dst) {
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(src.c_str(), target.data(), target.size());
  if (n < 0) return Unexpected(errnoError("readlink", src, errno));
  target.resize(static_cast<size_t>(n));
  const std::string tmp = tempBeside(dst);
  if (::symlink(target.c_str(), tmp.c_str()) != 0) return Unexpected(errnoError("symlink", tmp, errno));
  Releaser drop_tmp([&tmp] { (void)::unlink(tmp.c_str()); });
  if (::lchown(tmp.c_str(), st.st_uid, st.st_gid) != 0) return Unexpected(errnoError("chown", tmp, errno));
  if (::rename(tmp.c_str(), dst.c_str()) != 0) return Unexpected(errnoError("rename", dst, errno));
  drop_tmp = Releaser();
  return {};
}

// The place a path names for the kernel when something is created there:
// the existing prefix with its links resolved, and links that point to
// nothing yet followed as well (creating below one writes at its target).
std::string resolveForCreate(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    const std::string real = sys::ResolveExistingPrefix(path);
    std::string prefix = real;
    std::string rest;
    struct stat st {};
    while (::lstat(prefix.c_str(), &st) != 0) {
      const std::string parent = sys::DirName(prefix);
      if (parent == prefix) return real;
      rest = rest.empty() ? sys::BaseName(prefix) : sys::JoinPath(sys::BaseName(prefix), rest);
      prefix = parent;
    }
    if (!S_ISLNK(st.st_mode)) return real;
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(prefix.c_str(), target.data(), target.size());
    if (n <= 0) return real;
    target.resize(static_cast<size_t>(n));
    const std::string base = target[0] == '/' ? target : sys::JoinPath(sys::DirName(prefix), target);
    path = rest.empty() ? base : sys::JoinPath(base, rest);
  }
  return path;
}

}  // namespace

Result<void> SafeRestoreTarget(const std::string& target) {
  if (base::TrimSpace(target).empty()) return Unexpected(Error("kein Wiederherstellungsziel angegeben"));
  auto abs = absolutePath(std::string(base::TrimSpace(target)));
  if (!abs) return Unexpected(Errorf("ungültiges Wiederherstellungsziel %q: %w", target, abs.error()));
  for (std::string_view root : kProtectedRoots) {
    if (sys::IsWithin(root, *abs)) {
      return Unexpected(Errorf("Wiederherstellung in das Systemverzeichnis %q ist nicht erlaubt", root));
    }
  }
  // The kernel follows symbolic links: /srv/x -> /etc is /etc, also before
  // /etc/x exists. Roots that are links themselves (/lib -> /usr/lib) count
  // under both names.
  const std::string real = resolveForCreate(*abs);
  for (std::string_view root : kProtectedRoots) {
    const std::string real_root = sys::ResolveExistingPrefix(root);
    if (sys::IsWithin(root, real) || (real_root != "/" && sys::IsWithin(real_root, real))) {
      return Unexpected(Errorf("Wiederherstellung in das Systemverzeichnis %q ist nicht erlaubt (%s führt über "
                               "einen symbolischen Link nach %s)",
                               root, *abs, real));
    }
  }
  return {};
}

Result<void> moveFile(const std::string& src, const std::string& dst) {
  if (::rename(src.c_str(), dst.c_str()) == 0) return {};
  struct stat st {};
  if (::lstat(src.c_str(), &st) != 0) return Unexpected(errnoError("lstat", src, errno));
  if (S_ISREG(st.st_mode)) {
    CORVID_TRY(copyRegular(src, st, dst));
  } else if (S_ISLNK(st.st_mode)) {
    CORVID_TRY(copyLink(src, st, dst));
  } else {
    return Unexpected(Errorf("%s: weder Datei noch symbolischer Link — kann nicht kopiert werden", src));
  }
  if (::unlink(src.c_str()) != 0) return Unexpected(errnoError("remove", src, errno));
  return {};
}

Result<void> relocateToOriginal(const std::string& staging_root, const std::string& policy_in) {
  const std::string policy = policy_in.empty() ? std::string(kDefaultOverwrite) : policy_in;
  const std::string root = sys::CleanPath(staging_root);
  std::vector<Error> errs;
  auto walked = walkTree(root, [&](const std::string& x, const struct stat& xst) {
    const std::string dst = "/" + x.substr(root.size() + 1);
    if (S_ISDIR(xst.st_mode)) {
      if (auto r = sys::MkdirAll(dst, 0755); !r) errs.push_back(r.error());
      return;
    }
    struct stat dst_st {};
    if (::stat(dst.c_str(), &dst_st) == 0) {
      if (S_ISDIR(dst_st.st_mode)) {
        errs.push_back(Errorf("%s: Ziel existiert als Verzeichnis", dst));
        return;
      }
      if (keepExisting(policy, xst, dst_st)) return;
    }
    if (auto r = sys::MkdirAll(sys::DirName(dst), 0755); !r) {
      errs.push_back(r.error());
      return;
    }
    if (auto r = moveFile(x, dst); !r) errs.push_back(r.error());
  });
  if (!walked) errs.push_back(walked.error());
  if (errs.empty()) return {};
  return Unexpected(joinErrors(errs));
}

}  // namespace corvid::engine
