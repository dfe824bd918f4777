#include "email/email.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <set>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "email/imap.h"
#include "email/layout.h"
#include "net/net.h"
#include "net/tls.h"
#include "sys/files.h"

namespace corvid::email {
namespace {

using Client = std::unique_ptr<ImapClient>;

void Log(Writer* log, const std::string& line) {
  if (log != nullptr) (void)log->Write(line);
}

// A server's or a snapshot's text for a log line: as it is when every
// character shows as itself, else quoted with escapes, so a name can never
// break the line or forge another one.
std::string Shown(std::string_view s) {
  bool plain = true;
  Utf8Walk(
      s, [&](unsigned char c) { plain = plain && c >= 0x20 && c != 0x7f; }, [&](unsigned char) { plain = false; },
      [&](uint32_t cp, std::string_view) { plain = plain && Utf8IsPrint(cp); });
  return plain ? std::string(s) : Quote(s);
}

enum class Tls { kImplicit, kStartTls, kNone };

std::optional<Tls> TlsMode(std::string_view security) {
  const std::string s = base::ToLowerAscii(security);
  if (s.empty() || s == "ssl" || s == "tls") return Tls::kImplicit;
  if (s == "starttls") return Tls::kStartTls;
  if (s == "none" || s == "plain") return Tls::kNone;
  return std::nullopt;
}

bool HasAttr(const std::vector<std::string>& attrs, std::string_view attr) {
  for (const auto& a : attrs) {
    if (base::EqualFoldAscii(a, attr)) return true;
  }
  return false;
}

// Logs out when it goes out of scope, on every path after a log-in.
class Session {
 public:
  explicit Session(Client c) : c_(std::move(c)) {}
  ~Session() {
    if (c_) (void)c_->Logout();
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ImapClient& operator*() { return *c_; }
  ImapClient* operator->() { return c_.get(); }
  Result<void> Logout() {
    Client c = std::move(c_);
    return c->Logout();
  }

 private:
  Client c_;
};

Result<Client> Dial(const Context& ctx, const Config& cfg) {
  if (base::TrimSpace(cfg.Host).empty()) return Unexpected(Error("kein IMAP-Server angegeben"));
  const std::optional<Tls> mode = TlsMode(cfg.Security);
  if (!mode) {
    return Unexpected(
        Errorf("ungültige Verschlüsselung %q: erlaubt sind ssl, tls, starttls, none und plain", cfg.Security));
  }
  const std::string addr = cfg.addr();
  auto connect_error = [&](const Error& e) {
    return Unexpected(Errorf("Verbindung zu %s fehlgeschlagen: %w", Shown(addr), e));
  };
  int64_t port = cfg.port();
  if (port > 65535) return connect_error(Errorf("ungültiger Port %d", port));

  net::TlsConfig tls;
  tls.server_name = cfg.Host;
  tls.insecure_skip_verify = cfg.SkipVerify;
  tls.ca_file = cfg.ca_file;
  ImapOptions opts;
  opts.io_timeout = cfg.io_timeout;
  opts.greeting_timeout = cfg.connect_timeout;

  Client c;
  if (*mode == Tls::kImplicit) {
    auto conn = net::DialTls(ctx, cfg.Host, static_cast<int>(port), cfg.connect_timeout, tls);
    if (!conn) return connect_error(conn.error());
    c = std::make_unique<ImapClient>(std::move(*conn), opts);
  } else {
    auto conn = net::Dial(ctx, cfg.Host, static_cast<int>(port), cfg.connect_timeout);
    if (!conn) return connect_error(conn.error());
    c = std::make_unique<ImapClient>(std::move(*conn), opts);
  }
  if (auto g = c->ReadGreeting(); !g) return connect_error(g.error());

  if (*mode == Tls::kStartTls) {
    if (auto r = c->StartTls(tls); !r) {
      (void)c->Logout();
      return Unexpected(Errorf("STARTTLS fehlgeschlagen: %w", r.error()));
    }
  }
  if (auto r = c->Login(cfg.Username, cfg.Password); !r) {
    (void)c->Logout();
    return Unexpected(Errorf("Anmeldung fehlgeschlagen: %w", r.error()));
  }
  return c;
}

std::string DelimiterOf(const std::vector<MailboxInfo>& boxes) {
  for (const auto& b : boxes) {
    if (!b.delimiter.empty()) return b.delimiter;
  }
  return "/";
}

// The selectable folders, and apart from them those that would be but
// whose names do not decode.
struct Folders {
  std::vector<std::string> names;
  std::vector<const MailboxInfo*> undecodable;
};

Folders Selectable(const std::vector<MailboxInfo>& boxes) {
  Folders out;
  for (const auto& b : boxes) {
    if (HasAttr(b.attributes, "\\Noselect")) continue;
    if (b.bad_name) {
      out.undecodable.push_back(&b);
    } else {
      out.names.push_back(b.name);
    }
  }
  return out;
}

// A file to upload: regular files only, and a symbolic link is not
// followed. nullopt (and the reason in *why) for anything else.
Result<std::optional<sys::File>> OpenMessageFile(const std::string& path, std::string* why) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  auto f = sys::File::OpenFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!f) {
    if (ErrnoOf(f.error()) != ELOOP) return Unexpected(f.error());
    *why = "symbolischer Link";
    return std::optional<sys::File>();
  }
  struct stat st{};
  if (::fstat(f->fd(), &st) != 0) return Unexpected(SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) {
    *why = "keine reguläre Datei";
    return std::optional<sys::File>();
  }
  return std::optional<sys::File>(std::move(*f));
}

// The folder directories of one export, so that two folders whose names
// sanitize alike ("Sent Items", "Sent_Items") never share a directory and
// overwrite each other's messages: the later one gets "_2", "_3", ...
class DirTable {
 public:
  std::string For(const std::string& folder, std::string dir) {
    auto it = owner_.find(dir);
    if (it == owner_.end() || it->second == folder) {
      owner_[dir] = folder;
      return dir;
    }
    for (int n = 2;; ++n) {
      std::string alt = Sprintf("%s_%d", dir, n);
      auto a = owner_.find(alt);
      if (a == owner_.end() || a->second == folder) {
        owner_[alt] = folder;
        return alt;
      }
    }
  }

 private:
  std::map<std::string, std::string> owner_;
};

// One message file being written. A body that arrives before the server
// names the UID goes to a hidden temporary name first and is renamed once
// the message is complete.
class MessageFile {
 public:
  explicit MessageFile(std::string dir) : dir_(std::move(dir)) {}
  ~MessageFile() { Abandon(); }

  Result<Writer*> Open(uint32_t seq, uint32_t uid) {
    if (file_.is_open()) return static_cast<Writer*>(nullptr);  // a second body in one reply
    std::string name = uid != 0 ? MessageFileName(seq, uid) : Sprintf(".seq-%d.part", seq);
    CORVID_ASSIGN_OR_RETURN(file_, sys::File::Create(sys::JoinPath(dir_, name), 0666));
    named_ = uid != 0;
    return static_cast<Writer*>(&file_);
  }

  // Closes the file under its final name.
  Result<void> Finish(uint32_t seq, uint32_t uid) {
    std::string path = file_.path();
    if (auto c = file_.Close(); !c) {
      (void)::unlink(path.c_str());
      return Unexpected(c.error());
    }
    if (!named_) {
      std::string final_path = sys::JoinPath(dir_, MessageFileName(seq, uid));
      if (::rename(path.c_str(), final_path.c_str()) != 0) {
        int err = errno;
        (void)::unlink(path.c_str());
        return Unexpected(SysError("rename", path, err));
      }
    }
    return {};
  }

  // Removes a file whose message did not arrive whole.
  void Abandon() {
    if (!file_.is_open()) return;
    std::string path = file_.path();
    (void)file_.Close();
    (void)::unlink(path.c_str());
  }

 private:
  std::string dir_;
  sys::File file_;
  bool named_ = false;
};

Result<int64_t> BackupFolder(const Context& ctx, ImapClient& c, const std::string& folder,
                             const std::string& delimiter, std::string_view root, DirTable& dirs) {
  CORVID_ASSIGN_OR_RETURN(uint32_t count, c.Examine(folder));
  if (count == 0) return int64_t{0};
  std::string dir = sys::JoinPath(root, dirs.For(folder, FolderDir(folder, delimiter)));
  CORVID_TRY(sys::MkdirAll(dir, 0700));
  CORVID_TRY(c.FetchBodies(1, count));
  int64_t written = 0;
  for (;;) {
    if (auto err = ctx.Err()) return Unexpected(*err);
    MessageFile file(dir);
    CORVID_ASSIGN_OR_RETURN(auto msg, c.NextFetched([&](uint32_t seq, uint32_t uid) { return file.Open(seq, uid); }));
    if (!msg) return written;
    if (!msg->has_body) continue;
    CORVID_TRY(file.Finish(msg->seq, msg->uid));
    ++written;
  }
}

}  // namespace

std::string Config::security() const {
  auto mode = TlsMode(Security);
  if (!mode) return Security;
  switch (*mode) {
    case Tls::kImplicit: return "ssl";
    case Tls::kStartTls: return "starttls";
    case Tls::kNone: return "none";
  }
  return Security;
}

int64_t Config::port() const {
  if (Port > 0) return Port;
  return security() == "ssl" ? 993 : 143;
}

std::string Config::addr() const { return Sprintf("%s:%d", Host, port()); }

Config FromModel(const model::EmailCfg& m, std::string password) {
  Config c;
  c.Host = m.Host;
  c.Port = m.Port;
  c.Username = m.Username;
  c.Password = std::move(password);
  c.Security = m.Security;
  c.SkipVerify = m.SkipVerify;
  c.Folders = m.Folders;
  return c;
}

Result<void> Test(const Context& ctx, const Config& cfg) {
  CORVID_ASSIGN_OR_RETURN(Client c, Dial(ctx, cfg));
  return c->Logout();
}

Result<std::vector<model::FolderInfo>> ListFolders(const Context& ctx, const Config& cfg) {
  CORVID_ASSIGN_OR_RETURN(Client c, Dial(ctx, cfg));
  Session s(std::move(c));
  auto boxes = s->List("", "*");
  if (!boxes) return Unexpected(Errorf("Ordner auflisten fehlgeschlagen: %w", boxes.error()));
  Folders folders = Selectable(*boxes);
  for (const MailboxInfo* b : folders.undecodable) {
    base::LogWarn("IMAP-Ordner übersprungen", {{"folder", b->wire}, {"err", *b->bad_name}});
  }
  std::vector<model::FolderInfo> out;
  for (const auto& name : folders.names) {
    model::FolderInfo fi;
    fi.Name = name;
    if (auto n = s->StatusMessages(name)) fi.Messages = *n;
    out.push_back(std::move(fi));
  }
  return out;
}

Result<BackupResult> Backup(const Context& ctx, std::string_view root, Writer* log, const Config& cfg) {
  CORVID_TRY(sys::MkdirAll(root, 0700));
  CORVID_ASSIGN_OR_RETURN(Client c, Dial(ctx, cfg));
  Session s(std::move(c));

  BackupResult res;
  std::vector<std::string> folders = cfg.Folders;
  std::string delimiter;
  if (folders.empty()) {
    CORVID_ASSIGN_OR_RETURN(auto boxes, s->List("", "*"));
    Folders listed = Selectable(boxes);
    // One odd name must not cost the other folders their backup.
    for (const MailboxInfo* b : listed.undecodable) {
      Log(log, Sprintf("Warnung: Ordner %q übersprungen: %v\n", b->wire, *b->bad_name));
      res.SkippedFolders.push_back(b->wire);
    }
    folders = std::move(listed.names);
    delimiter = DelimiterOf(boxes);
  } else {
    auto boxes = s->List("", "*");
    delimiter = boxes ? DelimiterOf(*boxes) : "/";
  }

  DirTable dirs;
  for (const auto& folder : folders) {
    auto n = BackupFolder(ctx, *s, folder, delimiter, root, dirs);
    if (!n) return Unexpected(Errorf("Ordner %q: %w", folder, n.error()));
    Log(log, Sprintf("Ordner %s: %d Nachrichten gesichert\n", Shown(folder), *n));
    res.Messages += *n;
    ++res.Folders;
  }
  Log(log, Sprintf("Insgesamt %d Nachrichten aus %d Ordner(n).\n", res.Messages, folders.size()));
  return res;
}

AppendResult AppendFiles(const Context& ctx, const std::vector<AppendItem>& items, Writer* log,
                         const Config& cfg) {
  // An upload is not stopped halfway: the connection does not follow ctx.
  (void)ctx;
  AppendResult res;
  auto c = Dial(Context::Background(), cfg);
  if (!c) {
    res.Err = c.error();
    return res;
  }
  Session s(std::move(*c));

  std::string delimiter = "/";
  std::set<std::string> existing;
  if (auto boxes = s->List("", "*")) {
    delimiter = DelimiterOf(*boxes);
    for (const auto& b : *boxes) {
      if (!b.bad_name) existing.insert(base::ToLowerAscii(b.name));
    }
  }

  std::set<std::string> created;
  for (const auto& item : items) {
    // The file is checked first, so that a skipped one creates no folders.
    std::string why;
    auto opened = OpenMessageFile(item.Path, &why);
    if (!opened) {
      res.Err = opened.error();
      return res;
    }
    if (!*opened) {
      Log(log, Sprintf("Warnung: %s übersprungen (%s)\n", Shown(item.Path), why));
      res.Skipped.push_back(item.Path);
      continue;
    }
    sys::File* file = &**opened;
    std::string target = ResolveTargetFolder(item.Folder, delimiter, existing);
    if (base::TrimSpace(target).empty()) target = "INBOX";
    if (!base::EqualFoldAscii(target, "INBOX")) {
      for (const auto& level : HierarchyLevels(target, delimiter)) {
        if (created.count(level) > 0 || base::EqualFoldAscii(level, "INBOX")) continue;
        (void)s->Create(level);  // it may well exist already
        created.insert(level);
      }
    }
    auto size = file->Size();
    if (!size) {
      res.Err = size.error();
      return res;
    }
    if (auto a = s->Append(target, *file, *size); !a) {
      res.Err = Errorf("APPEND in %q fehlgeschlagen: %w", target, a.error());
      return res;
    }
    ++res.Appended;
    Log(log, Sprintf("\u2192 %s (%d Bytes) in %s\n", Shown(sys::BaseName(item.Path)), *size, Shown(target)));
  }
  return res;
}

}  // namespace corvid::email
