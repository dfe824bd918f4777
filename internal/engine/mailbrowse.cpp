// Mailbox browse sessions: the session folders, the check that a snapshot
// is the item's, filling a folder with a snapshot and listing its messages.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "base/log.h"
#include "base/strings.h"
#include "email/headers.h"
#include "engine/mailjobs.h"
#include "engine/pbsjobs.h"
#include "pbs/client.h"
#include "sys/files.h"

namespace corvid::engine::mailjobs {

namespace {

// Creating a session folder and locking it happen under a shared lock on
// this file, and the sweep holds it exclusively, so the sweep never meets a
// folder that exists but is not locked yet.
constexpr std::string_view kGuardName = "mail-browse.lock";

// The wait for the lock runs on a background context, so cancelling a caller's job does not
// interrupt it. Callers keep the result in a local variable, which keeps the lock held to the end
// of their function.
Result<sys::FileLock> guard(const std::string& work_dir, sys::FileLock::Mode mode) {
  return sys::FileLock::Lock(Context::Background(), sys::JoinPath(work_dir, kGuardName), mode);
}

// Opens a directory for locking or walking, never through a link.
int openDirNoFollow(int at, const char* name) {
  // O_NOFOLLOW covers only the last component of name; links in earlier components are still
  // followed. The caller owns the descriptor, and on -1 errno tells why.
  return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Takes over dirfd and closes it on every path, so the caller must not use it again. The walk
// stops at the first failure; shown is the path for error texts, rel the path reported in removed.
Result<void> pruneSpecial(int dirfd, const std::string& shown, const std::string& rel,
                          std::vector<std::string>& removed) {
  DIR* d = ::fdopendir(dirfd);
  if (d == nullptr) {
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(dirfd);
    return Unexpected(SysError("opendir", shown, err));
  }
  std::optional<Error> failure;
  std::vector<std::string> subdirs;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    // The entry itself is examined, not a link's target: a link to a folder therefore counts as a
    // special file and is unlinked, not entered.
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      subdirs.push_back(name);
    } else if (!S_ISREG(st.st_mode)) {
      if (::unlinkat(::dirfd(d), name.c_str(), 0) != 0) {
        failure = SysError("unlink", sys::JoinPath(shown, name), errno);
        break;
      }
      // An entry "b" inside "a" is recorded as "a/b", the same form as the message paths, so a
      // later request can be looked up in the session's left-out set.
      removed.push_back(rel.empty() ? name : rel + "/" + name);
    }
  }
  for (const auto& name : subdirs) {
    if (failure) break;
    // Opened relative to the parent's descriptor, which is why d stays open during the recursion.
    // A folder replaced by a link since the fstatat fails here instead of leading the walk
    // elsewhere.
    int sub = openDirNoFollow(::dirfd(d), name.c_str());
    if (sub < 0) {
      failure = SysError("open", sys::JoinPath(shown, name), errno);
      break;
    }
    auto n = pruneSpecial(sub, sys::JoinPath(shown, name), rel.empty() ? name : rel + "/" + name, removed);
    if (!n) {
      failure = n.error();
      break;
    }
  }
  ::closedir(d);
  if (failure) return Unexpected(*failure);
  return {};
}

// Appends the path relative to root and the size of each ".eml" file, in whatever order the
// directories give; parseMailbox does the sorting.
void walkMessages(const std::string& root, const std::string& rel, std::vector<std::pair<std::string, int64_t>>& out) {
  const std::string path = rel.empty() ? root : root + "/" + rel;
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return;  // unreadable entries are passed over
  std::vector<std::string> subdirs;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string child = rel.empty() ? name : rel + "/" + name;
    if (S_ISDIR(st.st_mode)) {
      subdirs.push_back(child);
    } else if (S_ISREG(st.st_mode) && base::ToLowerAscii(name).ends_with(".eml")) {
      out.emplace_back(child, static_cast<int64_t>(st.st_size));
    }
  }
  ::closedir(d);
  // Descends only after closedir, so a deep tree does not hold one open directory per level.
  for (const auto& s : subdirs) walkMessages(root, s, out);
}

}  // namespace

Result<std::unique_ptr<MailSession>> MailSession::Create(const std::string& work_dir, const Uuid& item_id,
                                                         Time created) {
  CORVID_TRY(sys::MkdirAll(work_dir, 0700));
  CORVID_ASSIGN_OR_RETURN(sys::FileLock g, guard(work_dir, sys::FileLock::Mode::kShared));
  // The random name keeps sessions apart, and mkdir fails on an existing path, so a session never
  // takes over a folder that is already there.
  const std::string dir = sys::JoinPath(work_dir, std::string(kBrowsePrefix) + Uuid::NewRandom().String());
  if (::mkdir(dir.c_str(), 0700) != 0) return Unexpected(SysError("mkdir", dir, errno));
  // The flock belongs to this open descriptor. The kernel drops it when the process dies, which is
  // how the sweep can recognise a leftover.
  int fd = openDirNoFollow(AT_FDCWD, dir.c_str());
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Kept before the close and the removal, both of which can change errno.
    int err = errno;
    if (fd >= 0) ::close(fd);
    (void)sys::RemoveAll(dir);
    return Unexpected(SysError("lock", dir, err));
  }
  // The constructor is private, so std::make_unique cannot be used. From here the object owns both
  // fd and the folder.
  return std::unique_ptr<MailSession>(new MailSession(dir, fd, item_id, created));
}

MailSession::~MailSession() {
  // The folder goes while the lock is still held, so a sweep cannot start removing it at the same
  // time. If removal fails, closing the descriptor leaves the rest to a later sweep.
  if (auto r = sys::RemoveAll(dir_); !r) base::LogWarn("mail browse folder not removed", {{"err", r.error()}});
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

int sweepMailBrowseLeftovers(const std::string& work_dir) {
  DIR* d = ::opendir(work_dir.c_str());
  if (d == nullptr) return 0;
  // Waits until sessions being created have locked their folders. A missing work folder has
  // already returned 0 above, before any lock file is touched.
  auto g = guard(work_dir, sys::FileLock::Mode::kExclusive);
  if (!g) {
    ::closedir(d);
    base::LogWarn("mail browse sweep", {{"err", g.error()}});
    return 0;
  }
  int removed = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    // The guard file "mail-browse.lock" does not match the prefix "mail-browse-", so the sweep
    // passes it over.
    if (!name.starts_with(kBrowsePrefix)) continue;
    int fd = openDirNoFollow(::dirfd(d), name.c_str());
    if (fd < 0) continue;
    // A live session (of this process or another) holds its folder's lock.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (sys::RemoveAll(sys::JoinPath(work_dir, name))) ++removed;
    }
    ::close(fd);
  }
  ::closedir(d);
  return removed;
}

Result<std::vector<std::string>> keepRegularFilesOnly(const std::string& dir) {
  int fd = openDirNoFollow(AT_FDCWD, dir.c_str());
  if (fd < 0) return Unexpected(SysError("open", dir, errno));
  std::vector<std::string> removed;
  CORVID_TRY(pruneSpecial(fd, dir, "", removed));
  return removed;
}

Result<std::string> resticSnapshotOfItem(const Context& ctx, restic::Client& client, const restic::Repo& repo,
                                         const model::ProtectedItem& item, const std::string& snapshot_id) {
  const std::string wanted(base::TrimSpace(snapshot_id));
  CORVID_ASSIGN_OR_RETURN(std::vector<restic::Snapshot> snaps, client.Snapshots(ctx, repo, "item:" + item.ID.String()));
  // restic takes any unique prefix of an id; only the item's own snapshots
  // are candidates here, so "latest" or another item's id never matches.
  for (const auto& s : snaps) {
    // A prefix needs at least 8 characters; a shorter value must equal the full or the short id.
    // The empty test keeps a blank request from matching a snapshot without a short id.
    if (!wanted.empty() && (s.ID == wanted || s.ShortID == wanted || (wanted.size() >= 8 && s.ID.starts_with(wanted)))) {
      return s.ID;
    }
  }
  return Unexpected(snapshotNotOfItem(snapshot_id, item));
}

Result<void> pbsSnapshotOfItem(const model::ProtectedItem& item, const std::string& snapshot_id) {
  CORVID_ASSIGN_OR_RETURN(pbs::SnapshotRef ref, pbs::ParseSnapshotID(snapshot_id));
  if (ref.BackupID != pbsBackupID(item)) {
    return Unexpected(snapshotNotOfItem(snapshot_id, item));
  }
  return {};
}

Result<std::vector<std::string>> fillFromRestic(const Context& ctx, restic::Client& client, const restic::Repo& repo,
                                                const model::ProtectedItem& item, const std::string& snapshot_id,
                                                const std::string& dir) {
  // Only ids (or their prefixes) reach restic: no "latest", no option.
  const std::string id(base::TrimSpace(snapshot_id));
  // "latest" fails on its length and its letters, an option on its dash, and an empty id on its
  // length. Upper-case hex is refused too.
  bool hex = id.size() >= 8;
  for (char c : id) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (!hex) return Unexpected(snapshotNotOfItem(snapshot_id, item));
  // Each restic run pays for the key derivation first, so the check runs
  // beside the restore, which only writes into the private session folder;
  // a refused snapshot stops the restore, and the caller removes the folder.
  CancellableContext job = WithCancel(ctx);
  // The checking thread gets a client of its own with the same settings, so the two parallel runs
  // do not share one object.
  restic::Client checker;
  checker.Bin = client.Bin;
  checker.CacheDir = client.CacheDir;
  checker.RateLimitKB = client.RateLimitKB;
  checker.MaxCPUs = client.MaxCPUs;
  checker.LowPriority = client.LowPriority;
  std::optional<Result<std::string>> checked;
  std::thread check([&] {
    checked = resticSnapshotOfItem(job.ctx, checker, repo, item, id);
    if (!*checked) job.cancel();
  });
  // No early return may come between starting the thread and join: the lambda uses locals by
  // reference, and destroying a joinable std::thread ends the process.
  auto restored = client.Restore(job.ctx, repo, id, dir, {}, "always", nullptr);
  check.join();
  // Looked at before the restore's result, because a refusal cancels the restore and its
  // cancellation error would hide the real reason.
  if (!*checked) return Unexpected(checked->error());
  if (!restored) return Unexpected(restored.error());
  return keepRegularFilesOnly(dir);
}

Result<std::vector<std::string>> fillFromPBS(JobKit& kit, const Context& ctx, const model::Vault& vault,
                            const model::ProtectedItem& item, const std::string& snapshot_id, const std::string& dir) {
  CORVID_TRY(pbsSnapshotOfItem(item, snapshot_id));
  CORVID_TRY(pbsjobs::extractPBSToDir(kit, ctx, snapshot_id, dir, vault, {}));
  return keepRegularFilesOnly(dir);
}

std::string mailFolderFromPath(std::string_view rel) {
  std::vector<std::string> parts = base::Split(rel, "/");
  if (parts.size() <= 1) return "INBOX";
  parts.pop_back();  // the file name
  for (size_t i = 0; i < parts.size(); ++i) {
    // The first match from the left wins: "work/corvid-mail-ab/Archiv/2024/7.eml" gives
    // "Archiv/2024", and "corvid-mail-ab/7.eml" gives "INBOX". Without a match, "a/b/7.eml" gives
    // "b".
    if (!parts[i].starts_with(kStagingPrefix)) continue;
    if (i + 1 == parts.size()) return "INBOX";
    std::vector<std::string> below(parts.begin() + static_cast<std::ptrdiff_t>(i) + 1, parts.end());
    return base::Join(below, "/");
  }
  return parts.back();
}

MailMessage readMessage(const std::string& dir, const std::string& rel, int64_t size) {
  MailMessage m;
  m.Path = rel;
  m.Size = size;
  // A message whose header cannot be read is still listed, with its path and size and the other
  // fields empty.
  if (auto h = email::ReadHeaderFile(sys::JoinPath(dir, rel))) {
    m.From = email::DecodeHeader(h->From);
    m.Subject = email::DecodeHeader(h->Subject);
    m.Date = email::ShownMailDate(h->Date);
  }
  return m;
}

std::vector<MailFolder> parseMailbox(const std::string& dir) {
  std::vector<std::pair<std::string, int64_t>> files;
  walkMessages(dir, "", files);
  // Reading the headers is many small opens and reads: a few threads share
  // the files.
  std::vector<MailMessage> messages(files.size());
  // One thread per 256 files, between 1 and 4: 100 files give 1, 600 give 2, 1024 or more give 4.
  const size_t threads = std::min<size_t>(4, std::max<size_t>(1, files.size() / 256));
  std::atomic<size_t> next{0};
  auto work = [&] {
    // The atomic counter hands out each index once and the vector already has its full size, so
    // every thread writes its own elements without a lock.
    for (size_t i = next++; i < files.size(); i = next++) messages[i] = readMessage(dir, files[i].first, files[i].second);
  };
  std::vector<std::thread> pool;
  // Starts at 1 because the calling thread does a share itself; a small mailbox starts no extra
  // thread.
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  std::map<std::string, std::vector<MailMessage>> by_folder;
  for (auto& m : messages) {
    // Worked out before the move below, which may leave m.Path empty.
    std::string folder = mailFolderFromPath(m.Path);
    by_folder[folder].push_back(std::move(m));
  }
  std::vector<MailFolder> out;
  for (auto& [name, messages] : by_folder) {
    // Dates are compared as text, so messages without a date come last. The path breaks ties and
    // keeps the order the same from run to run.
    std::sort(messages.begin(), messages.end(), [](const MailMessage& a, const MailMessage& b) {
      if (a.Date != b.Date) return a.Date > b.Date;
      return a.Path < b.Path;
    });
    out.push_back(MailFolder{name, std::move(messages)});
  }
  return out;  // the map gave the folders in name order
}

}  // namespace corvid::engine::mailjobs
