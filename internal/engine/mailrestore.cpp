// Mail restores out of a browse session: messages copied into a local
// folder, or uploaded into an IMAP account.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <map>

#include "base/encoding.h"
#include "base/random.h"
#include "base/strings.h"
#include "engine/mailjobs.h"
#include "sys/files.h"

namespace corvid::engine::mailjobs {

namespace {

// Closes a descriptor on every path.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// A message path as the client gave it, cleaned as an absolute path so
// that ".." can never climb out of the session folder, without its
// leading "/".
std::string insidePath(std::string_view path) {
  std::string clean = sys::CleanPath("/" + std::string(path));
  return clean.substr(1);
}

// The source file of a message, opened without following any link on the
// way; empty (skipped set) when it is no regular file inside the session.
Result<Fd> openSource(const std::string& session_dir, const std::string& rel, bool* skipped) {
  *skipped = false;
  std::vector<std::string> parts = base::Split(rel, "/");
  if (rel.empty() || parts.empty()) {
    *skipped = true;
    return Fd();
  }
  Fd dir(::open(session_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return Unexpected(SysError("open", session_dir, errno));
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    Fd next(::openat(dir.fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd < 0) {
      if (errno == ELOOP || errno == ENOTDIR) {
        *skipped = true;
        return Fd();
      }
      return Unexpected(SysError("open", rel, errno));
    }
    dir = std::move(next);
  }
  Fd f(::openat(dir.fd, parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (f.fd < 0) {
    if (errno == ELOOP) {
      *skipped = true;
      return Fd();
    }
    return Unexpected(SysError("open", rel, errno));
  }
  struct stat st{};
  if (::fstat(f.fd, &st) != 0) return Unexpected(SysError("stat", rel, errno));
  if (!S_ISREG(st.st_mode)) {
    *skipped = true;
    return Fd();
  }
  return f;
}

// A name from the snapshot as one path component of the target.
std::string safeComponent(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return "_";
  std::string out(name);
  for (char& c : out) {
    if (c == '\0') c = '_';
  }
  return out;
}

// The folder below the target, entered level by level and created (0700)
// where missing; a link on the way is refused, never followed.
Result<Fd> enterFolder(int root, const std::string& folder, const std::string& shown_root) {
  Fd cur(::dup(root));
  if (cur.fd < 0) return Unexpected(SysError("dup", shown_root, errno));
  std::string shown = shown_root;
  for (const std::string& raw : base::Split(folder, "/")) {
    const std::string level = safeComponent(raw);
    shown = sys::JoinPath(shown, level);
    if (::mkdirat(cur.fd, level.c_str(), 0700) != 0 && errno != EEXIST) {
      return Unexpected(SysError("mkdir", shown, errno));
    }
    Fd next(::openat(cur.fd, level.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd < 0) return Unexpected(SysError("open", shown, errno));
    cur = std::move(next);
  }
  return cur;
}

// Copies src into dir/name through a temporary file (0600) that is renamed
// into place.
Result<void> writeInto(int src, int dir, const std::string& name, const std::string& shown) {
  CORVID_ASSIGN_OR_RETURN(std::string rnd, base::RandomString(8));
  const std::string tmp = ".corvid-" + base::HexEncode(rnd).substr(0, 16) + ".tmp";
  Fd out(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.fd < 0) return Unexpected(SysError("create", shown, errno));
  auto fail = [&](const Error& e) -> Result<void> {
    out.reset();
    (void)::unlinkat(dir, tmp.c_str(), 0);
    return Unexpected(e);
  };
  std::array<char, 1 << 16> buf;
  for (;;) {
    ssize_t n = ::read(src, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(SysError("read", shown, errno));
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out.fd, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(SysError("write", shown, errno));
      }
      off += w;
    }
  }
  if (::close(out.fd) != 0) {
    out.fd = -1;
    return fail(SysError("close", shown, errno));
  }
  out.fd = -1;
  if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) return fail(SysError("rename", shown, errno));
  return {};
}

// "name-2.eml" for the second message that would meet at name.eml.
std::string numbered(const std::string& name, int n) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name + "-" + std::to_string(n);
  return name.substr(0, dot) + "-" + std::to_string(n) + name.substr(dot);
}

}  // namespace

MailCopyResult extractMessages(const std::string& session_dir, const std::vector<std::string>& paths,
                               const std::string& target, jobLog& log, const std::set<std::string>& left_out) {
  MailCopyResult res;
  if (auto r = sys::MkdirAll(target, 0700); !r) {
    res.err = r.error();
    return res;
  }
  Fd root(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.fd < 0) {
    res.err = SysError("open", target, errno);
    return res;
  }
  // Destination (folder/name) -> the message written there by this run.
  std::map<std::string, std::string> written;
  for (const std::string& path : paths) {
    const std::string rel = insidePath(path);
    bool skipped = left_out.count(rel) > 0;
    auto src = skipped ? Result<Fd>(Fd()) : openSource(session_dir, rel, &skipped);
    if (!src) {
      res.err = src.error();
      return res;
    }
    if (skipped) {
      ++res.skipped;
      log.line("übersprungen (keine reguläre Datei): %q", path);
      continue;
    }
    const std::string folder = mailFolderFromPath(rel);
    const std::string base = safeComponent(sys::BaseName(rel));
    std::string name = base;
    for (int n = 2;; ++n) {
      auto it = written.find(folder + "/" + name);
      if (it == written.end() || it->second == rel) break;
      name = numbered(base, n);
    }
    auto dir = enterFolder(root.fd, folder, target);
    if (!dir) {
      res.err = dir.error();
      return res;
    }
    const std::string shown = sys::JoinPath(target, folder, name);
    if (auto w = writeInto(src->fd, dir->fd, name, shown); !w) {
      res.err = w.error();
      return res;
    }
    written[folder + "/" + name] = rel;
    ++res.done;
  }
  return res;
}

MailCopyResult uploadMessages(const std::string& session_dir, const std::vector<std::string>& paths,
                              const email::Config& account, jobLog& log, const std::set<std::string>& left_out) {
  MailCopyResult res;
  std::vector<email::AppendItem> items;
  for (const std::string& path : paths) {
    const std::string rel = insidePath(path);
    bool skipped = left_out.count(rel) > 0;
    auto src = skipped ? Result<Fd>(Fd()) : openSource(session_dir, rel, &skipped);
    if (!src) {
      res.err = src.error();
      return res;
    }
    if (skipped) {
      ++res.skipped;
      log.line("übersprungen (keine reguläre Datei): %q", path);
      continue;
    }
    items.push_back(email::AppendItem{mailFolderFromPath(rel), sys::JoinPath(session_dir, rel)});
  }
  email::AppendResult up = email::AppendFiles(Context::Background(), items, nullptr, account);
  res.done = up.Appended;
  res.skipped += static_cast<int64_t>(up.Skipped.size());
  res.err = up.Err;
  return res;
}

Result<email::Config> uploadAccount(const std::optional<model::ProtectedItem>& item, const model::EmailCfg& target,
                                    const std::function<Result<std::string>()>& stored_password) {
  const bool own_account = base::TrimSpace(target.Host).empty();
  const model::EmailCfg* stored = item && item->Email && !base::TrimSpace(item->Email->Host).empty()
                                      ? &*item->Email
                                      : nullptr;
  if (own_account) {
    if (stored == nullptr) return Unexpected(Error("das Postfach hat keine E-Mail-Zugangsdaten hinterlegt"));
    CORVID_ASSIGN_OR_RETURN(std::string password, stored_password());
    return email::FromModel(*stored, std::move(password));
  }
  email::Config cfg = email::FromModel(target, target.Password);
  if (!target.Password.empty() || stored == nullptr) return cfg;
  const bool has_stored = !stored->Password.empty() || !stored->PasswordSealed.empty();
  if (!has_stored) return cfg;
  // The stored password goes only where it was stored for.
  const email::Config home = email::FromModel(*stored, "");
  if (base::EqualFoldAscii(base::TrimSpace(home.Host), base::TrimSpace(cfg.Host)) && home.port() == cfg.port() &&
      home.security() == cfg.security()) {
    CORVID_ASSIGN_OR_RETURN(cfg.Password, stored_password());
    return cfg;
  }
  return Unexpected(Errorf("das gespeicherte E-Mail-Passwort gilt nur für %s (%s) — für %s (%s) bitte ein eigenes "
                           "Passwort angeben",
                           home.addr(), home.security(), cfg.addr(), cfg.security()));
}

}  // namespace corvid::engine::mailjobs
