// Mail restores out of a browse session: messages copied into a local
// folder, or uploaded into an IMAP account.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>

#include "base/encoding.h"
#include "base/random.h"
#include "base/strings.h"
#include "engine/mailjobs.h"
#include "engine/restorefiles.h"
#include "sys/dirwalk.h"
#include "sys/files.h"

namespace corvid::engine::mailjobs {

namespace {

// A message path as the client gave it, cleaned as an absolute path so
// that ".." can never climb out of the session folder, without its
// leading "/".
std::string insidePath(std::string_view path) {
  std::string clean = sys::CleanPath("/" + std::string(path));
  return clean.substr(1);
}

// The source file of a message, opened without following any link on the
// way; nullopt when it is no regular file inside the session.
Result<std::optional<sys::File>> openSource(const std::string& session_dir, const std::string& rel) {
  if (rel.empty()) return std::nullopt;
  const std::vector<std::string> parts = base::Split(rel, "/");
  CORVID_ASSIGN_OR_RETURN(sys::File dir, sys::File::OpenFile(session_dir, O_RDONLY | O_DIRECTORY));
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    auto next = sys::OpenDirAt(dir.fd(), parts[i], 0, rel);
    if (!next) {
      const int err = ErrnoOf(next.error());
      if (err == ELOOP || err == ENOTDIR) return std::nullopt;
      return Unexpected(next.error());
    }
    dir = std::move(*next);
  }
  const int fd = ::openat(dir.fd(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return std::nullopt;
    return Unexpected(SysError("open", rel, errno));
  }
  sys::File f(fd, rel);
  struct stat st{};
  if (::fstat(f.fd(), &st) != 0) return Unexpected(SysError("stat", rel, errno));
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return f;
}

// The source file of the message at path (rel inside the session); nullopt
// when it is left out or no regular file, counted as skipped and logged.
Result<std::optional<sys::File>> openOrSkip(const std::string& session_dir, const std::string& path,
                                            const std::string& rel, const std::set<std::string>& left_out,
                                            MailCopyResult& res, jobLog& log) {
  std::optional<sys::File> src;
  if (left_out.count(rel) == 0) {
    CORVID_ASSIGN_OR_RETURN(src, openSource(session_dir, rel));
  }
  if (!src) {
    ++res.skipped;
    log.line("übersprungen (keine reguläre Datei): %q", path);
  }
  return src;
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
// where missing; a link on the way is refused, never followed. The first
// level is the restore's own (sys::OpenOwnDirAt): it is judged once per
// restore and then held in tops, so that a folder this restore made stays
// its own for every later message.
Result<sys::File> enterFolder(const sys::File& root, std::map<std::string, sys::File>& tops, const std::string& folder,
                              const std::string& shown_root) {
  sys::File cur;  // Split gives at least one level
  std::string shown = shown_root;
  for (const std::string& raw : base::Split(folder, "/")) {
    const std::string level = safeComponent(raw);
    shown = sys::JoinPath(shown, level);
    if (cur.is_open()) {
      CORVID_ASSIGN_OR_RETURN(cur, sys::OpenDirAt(cur.fd(), level, 0700, shown));
      continue;
    }
    auto top = tops.find(level);
    if (top == tops.end()) {
      CORVID_ASSIGN_OR_RETURN(sys::File opened, sys::OpenOwnDirAt(root.fd(), level, 0700, shown));
      top = tops.emplace(level, std::move(opened)).first;
    }
    const int fd = ::fcntl(top->second.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return Unexpected(SysError("dup", shown, errno));
    cur = sys::File(fd, shown);
  }
  return cur;
}

// Copies src into dir/name through a temporary file (0600) that is renamed
// into place.
Result<void> writeInto(sys::File& src, const sys::File& dir, const std::string& name, const std::string& shown) {
  CORVID_ASSIGN_OR_RETURN(std::string rnd, base::RandomString(8));
  const std::string tmp = ".corvid-" + base::HexEncode(rnd).substr(0, 16) + ".tmp";
  const int fd = ::openat(dir.fd(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Unexpected(SysError("create", shown, errno));
  sys::File out(fd, shown);
  auto fail = [&](const Error& e) -> Result<void> {
    if (out.is_open()) (void)out.Close();
    (void)::unlinkat(dir.fd(), tmp.c_str(), 0);
    return Unexpected(e);
  };
  if (auto copied = Copy(out, src); !copied) return fail(copied.error());
  if (auto closed = out.Close(); !closed) return fail(closed.error());
  if (::renameat(dir.fd(), tmp.c_str(), dir.fd(), name.c_str()) != 0) return fail(SysError("rename", shown, errno));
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
  // The target is the user's choice (already checked, and judged again
  // where its links lead); below it nothing planted is followed.
  auto root = openRestoreFolder(target, 0700);
  if (!root) {
    res.err = root.error();
    return res;
  }
  // Destination (folder/name) -> the message written there by this run.
  std::map<std::string, std::string> written;
  // The first levels below the target, as this run judged them.
  std::map<std::string, sys::File> tops;
  for (const std::string& path : paths) {
    const std::string rel = insidePath(path);
    auto src = openOrSkip(session_dir, path, rel, left_out, res, log);
    if (!src) {
      res.err = src.error();
      return res;
    }
    if (!*src) continue;
    const std::string folder = mailFolderFromPath(rel);
    const std::string base = safeComponent(sys::BaseName(rel));
    std::string name = base;
    for (int n = 2;; ++n) {
      auto it = written.find(folder + "/" + name);
      if (it == written.end() || it->second == rel) break;
      name = numbered(base, n);
    }
    auto dir = enterFolder(*root, tops, folder, target);
    if (!dir) {
      res.err = dir.error();
      return res;
    }
    const std::string shown = sys::JoinPath(target, folder, name);
    if (auto w = writeInto(**src, *dir, name, shown); !w) {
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
    auto src = openOrSkip(session_dir, path, rel, left_out, res, log);
    if (!src) {
      res.err = src.error();
      return res;
    }
    if (!*src) continue;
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
  // Another account brings its own password; the service puts in the stored
  // one of the same account when the request has none.
  return email::FromModel(target, target.Password);
}

}  // namespace corvid::engine::mailjobs
