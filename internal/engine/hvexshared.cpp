// What the Hyper-V and Exchange jobs share: their work folders, the check
// that a snapshot is the item's, the extraction of a snapshot and the walk
// over what came out of it, and the rules that make file names.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/format.h"
#include "base/strings.h"
#include "engine/hvexjobs.h"
#include "engine/pbsjobs.h"
#include "pbs/snapshot.h"
#include "sys/files.h"

namespace corvid::engine::hvexjobs {

namespace {

// Turns outside names into file names and lookup keys, and takes a restore through its reading
// steps. The Hyper-V restore calls checkSnapshotOwner first, then extractSnapshot into a fresh
// work folder, then walkRestored over that folder; extraction itself does not ask whose snapshot
// it is. Nothing is kept between calls: uniqueFileName remembers names only in the set its caller
// passes in.
std::string replaceChars(std::string_view s, std::string_view chars) {
  std::string out(s);
  for (char& c : out) {
    // The replaced characters are all ASCII, so the bytes of a multi-byte UTF-8 letter pass
    // through unchanged.
    if (chars.find(c) != std::string_view::npos) c = '_';
  }
  return out;
}

}  // namespace

// Different names can become equal here: "web 1" and "web:1" both give "web_1". Callers that need
// one file or folder each pass the result through uniqueFileName.
std::string vmFolderName(std::string_view vm_name) { return replaceChars(vm_name, "/\\:* "); }

std::string vmSettingsFileName(std::string_view vm_name) { return "vm-" + vmFolderName(vm_name) + ".json"; }

std::string exchangeExportFileName(std::string_view identity) {
  return replaceChars(identity, "/\\:*?\"<>| ") + ".pst";
}

std::string uniqueFileName(std::set<std::string>& taken, const std::string& name) {
  std::string out = name;
  if (taken.count(base::ToLowerAscii(out)) != 0) {
    // Only the last dot splits: with "a.b.json" taken, the next try is "a.b_2.json". A folder name
    // with a dot is split the same way.
    const size_t dot = name.rfind('.');
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
    for (int n = 2;; ++n) {
      out = Sprintf("%s_%d%s", stem, n, ext);
      // Each candidate is checked too, so if "a_2.json" is itself taken, the result is "a_3.json".
      if (taken.count(base::ToLowerAscii(out)) == 0) break;
    }
  }
  taken.insert(base::ToLowerAscii(out));
  return out;
}

std::string diskPathKey(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  // Only a letter followed by a colon counts as a drive; other colons stay in the key.
  if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) p.erase(1, 1);
  p = sys::CleanPath("/" + p);
  return base::ToLowerAscii(std::string_view(p).substr(1));
}

std::string logStamp(JobKit& kit) { return kit.now().Local().Format("%Y-%m-%d %H:%M:%S"); }

// --- snapshots ---

Result<void> checkSnapshotOwner(JobKit& kit, const Context& ctx, const std::string& snapshot_id,
                                const model::ProtectedItem& item, const model::Vault& vault) {
  const Error refused = snapshotNotOfItem(snapshot_id, item);
  if (snapshot_id.empty()) return Unexpected(refused);
  if (vault.Type == "pbs") {
    // Judged from the id's own text, without contacting the vault, so passing does not show that
    // the snapshot exists.
    auto ref = pbs::ParseSnapshotID(snapshot_id);
    // The datastore holds the snapshots of every item (and other machines).
    if (!ref || ref->BackupType != "host" || ref->BackupID != pbsBackupID(item)) return Unexpected(refused);
    return {};
  }
  CORVID_ASSIGN_OR_RETURN(RepoAccess access, kit.repoFor(ctx, vault));
  CORVID_ASSIGN_OR_RETURN(restic::Client client, kit.resticClient());
  CORVID_ASSIGN_OR_RETURN(std::vector<restic::Snapshot> snaps, client.Snapshots(ctx, access.repo, itemTag(item.ID)));
  for (const auto& s : snaps) {
    // Only the full id or the exact short id matches; a prefix of another length is refused.
    if (s.ID == snapshot_id || (!s.ShortID.empty() && s.ShortID == snapshot_id)) return {};
  }
  return Unexpected(refused);
}

Result<void> extractSnapshot(JobKit& kit, const Context& ctx, const std::string& snapshot_id,
                             const std::string& target, const model::Vault& vault) {
  if (vault.Type == "pbs") return pbsjobs::extractPBSToDir(kit, ctx, snapshot_id, target, vault, {});
  CORVID_ASSIGN_OR_RETURN(RepoAccess access, kit.repoFor(ctx, vault));
  CORVID_ASSIGN_OR_RETURN(restic::Client client, kit.resticClient());
  auto restored = client.Restore(ctx, access.repo, snapshot_id, target, {}, "always", nullptr);
  if (!restored) return Unexpected(restored.error());
  return {};
}

// --- the walk ---

namespace {

Result<void> walkInto(const std::string& dir, const std::string& rel, std::vector<RestoredFile>& out, int& skipped) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Unexpected(SysError("opendir", dir, errno));
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  // readdir promises no order; sorting makes the walk, and any numbering of duplicate names that
  // follows it, repeatable.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    const std::string path = dir + "/" + n;
    const std::string r = rel.empty() ? n : rel + "/" + n;
    struct stat st {};
    // lstat describes a link itself rather than its destination, so links end up in the skipped
    // count.
    if (::lstat(path.c_str(), &st) != 0) return Unexpected(SysError("lstat", path, errno));
    if (S_ISDIR(st.st_mode)) {
      CORVID_TRY(walkInto(path, r, out, skipped));
    } else if (S_ISREG(st.st_mode)) {
      out.push_back(RestoredFile{.path = path, .rel = r, .name = n});
    } else {
      ++skipped;
    }
  }
  return {};
}

}  // namespace

Result<std::vector<RestoredFile>> walkRestored(const std::string& root, int* skipped) {
  std::vector<RestoredFile> out;
  int n = 0;
  CORVID_TRY(walkInto(root, "", out, n));
  // Set only after a complete walk; on an error the caller's value stays untouched.
  if (skipped != nullptr) *skipped = n;
  return out;
}

}  // namespace corvid::engine::hvexjobs
