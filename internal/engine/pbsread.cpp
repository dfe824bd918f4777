// The read side of backup-server vaults: an item's snapshots, browsing
// inside them, and the file restore job.
#include <algorithm>

#include "base/strings.h"
#include "engine/pbsjobs.h"
#include "pbs/pxar.h"

namespace corvid::engine::pbsjobs {

namespace {

constexpr std::string_view kArchiveSuffix = ".pxar.didx";

// The directory archives of the snapshot with that id, in the order the
// listing names its files.
std::vector<std::string> archivesOf(const std::vector<pbs::Snapshot>& snaps, const std::string& id) {
  std::vector<std::string> out;
  for (const auto& s : snaps) {
    if (s.ID() != id) continue;
    for (const auto& f : s.Files) {
      if (f.ends_with(kArchiveSuffix)) out.push_back(f);
    }
  }
  return out;
}

}  // namespace

Result<std::vector<restic::Snapshot>> pbsSnapshots(JobKit& kit, const Context& ctx, const model::Vault& vault,
                                                   const model::ProtectedItem& item) {
  CORVID_ASSIGN_OR_RETURN(pbs::Config cfg, kit.pbsConfig(vault));
  pbs::Client client(std::move(cfg));
  CORVID_ASSIGN_OR_RETURN(std::vector<pbs::Snapshot> snaps, client.ListSnapshots(ctx));
  const std::string backup_id = pbsBackupID(item);
  std::vector<restic::Snapshot> out;
  for (const auto& s : snaps) {
    if (s.BackupID != backup_id) continue;
    restic::Snapshot r;
    r.ID = s.ID();
    r.ShortID = r.ID.size() > 12 ? r.ID.substr(r.ID.size() - 12) : r.ID;
    r.Time = corvid::Time::Unix(s.BackupTime);
    r.Paths = List<std::string>{"PBS: " + s.BackupID};
    r.Summary = restic::SnapshotSummary{};
    r.Summary->TotalBytesProcessed = s.Size > 0 ? static_cast<uint64_t>(s.Size) : 0;
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::vector<restic::Node>> browsePBSFiles(JobKit& kit, const Context& ctx, const std::string& snapshot_id,
                                                 const std::string& dir, const model::Vault& vault) {
  CORVID_ASSIGN_OR_RETURN(pbs::Config cfg, kit.pbsConfig(vault));
  pbs::Client client(std::move(cfg));
  CORVID_TRY(pbs::ParseSnapshotID(snapshot_id));
  CORVID_ASSIGN_OR_RETURN(std::vector<pbs::Snapshot> snaps, client.ListSnapshots(ctx));
  const std::vector<std::string> archives = archivesOf(snaps, snapshot_id);

  // The top level lists the archives as folders.
  if (dir.empty() || dir == "/") {
    std::vector<restic::Node> out;
    for (const auto& a : archives) {
      restic::Node n;
      n.Name = a.substr(0, a.size() - kArchiveSuffix.size());
      n.Type = "dir";
      n.Path = "/" + n.Name;
      out.push_back(std::move(n));
    }
    return out;
  }
  std::string_view rest = dir;
  if (!rest.empty() && rest[0] == '/') rest.remove_prefix(1);
  const size_t slash = rest.find('/');
  const std::string base(rest.substr(0, slash));
  std::string folder = slash == std::string_view::npos ? "/" : "/" + std::string(rest.substr(slash + 1));
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const std::string archive = base + std::string(kArchiveSuffix);
  if (std::find(archives.begin(), archives.end(), archive) == archives.end()) {
    return Unexpected(Errorf("Archiv %q nicht im Snapshot", base));
  }

  CORVID_ASSIGN_OR_RETURN(pbs::SnapshotRef ref, pbs::ParseSnapshotID(snapshot_id));
  auto op = client.WithOpContext(ctx);
  CORVID_TRY(kit.pbsOpenRead(client, ref.BackupType, ref.BackupID, ref.BackupTime));
  Releaser close_client([&client] { (void)client.Close(); });
  // The folder's entries from the file list when the snapshot has one, else
  // from a walk through the archive; both are read one entry at a time, so
  // only the folder's own entries are kept.
  std::vector<restic::Node> out;
  auto take = [&](std::string_view path, bool is_dir, int64_t size) {
    const size_t last = path.rfind('/');
    if (path.empty() || last == std::string_view::npos) return;  // the archive's root
    const std::string_view parent = last == 0 ? std::string_view("/") : path.substr(0, last);
    if (parent != folder) return;
    restic::Node n;
    n.Name = std::string(path.substr(last + 1));
    n.Type = is_dir ? "dir" : "file";
    n.Path = "/" + base + std::string(path);
    n.Size = size > 0 ? static_cast<uint64_t>(size) : 0;
    out.push_back(std::move(n));
  };
  CORVID_ASSIGN_OR_RETURN(bool listed, client.DownloadFileList(base, [&](pbs::PxarEntry&& en) -> Result<void> {
                            take(en.Path, en.IsDir, en.Size);
                            return {};
                          }));
  if (!listed) {
    out.clear();
    CORVID_ASSIGN_OR_RETURN(std::unique_ptr<Reader> stream, client.PxarReader(archive));
    CORVID_TRY(pbs::ListPxarPaths(*stream, [&](const pbs::PxarListed& en) -> Result<void> {
      take(en.Path, en.IsDir, en.Size);
      return {};
    }));
  }
  return out;
}

Result<void> restorePBSFiles(JobKit& kit, const Context&, model::JobRecord& rec, const FinishFunc& finish,
                             const model::Vault&, const RestoreRequest& req) {
  jobLog log = kit.openJobLog(rec.LogFile);
  log.line("PBS-Datei-Restore — Snapshot %s", req.SnapshotID);
  Error err = Errorf("Datei-Wiederherstellung aus pxar-Archiven: %w", ErrKindMissing);
  log.line("FEHLER: %v", err);
  log.close();
  finish("error", err.message());
  return Unexpected(err);
}

}  // namespace corvid::engine::pbsjobs
