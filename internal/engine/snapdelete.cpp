// Deleting snapshots: chosen snapshots of one vault as a job of its own (row
// "prune"), one snapshot of one item, and the wipe of a whole vault.
// Backup-server snapshots go on the server; elsewhere images of the chunk
// store beside the repository (then their unused chunks) and restic
// snapshots together with their file-listing snapshots.
#include <map>
#include <set>

#include "engine/engine.h"
#include "imgcbt/backup.h"
#include "sys/files.h"

namespace corvid::engine {

namespace {

// Removes snapshots along three routes: a bulk deletion and a vault wipe, both recorded as jobs,
// and a checked deletion for a single item. Each public method refuses append-only vaults, then
// takes the vault lock before it touches any snapshot. After that the vault type and the id's
// prefix choose between the backup server, the chunk store and restic. In the chunk store an index
// goes first and GC then frees what nothing refers to; in restic a snapshot takes its paired
// listing along. The recorded jobs keep their result in a variable so that the history row is
// finished on failure too.
constexpr std::string_view kImagePrefix = "img-";
constexpr std::string_view kListing = "_listing";

// The name alone decides: an id with this prefix is looked for in the chunk store and never passed
// to restic as a snapshot to forget.
bool isImageID(const std::string& id) { return id.size() >= kImagePrefix.size() && id.starts_with(kImagePrefix); }

Error appendOnlyRefusal() {
  return Error("Ziel ist Append-only/WORM (unveränderlich) — Snapshots können nicht gelöscht werden");
}

}  // namespace

Result<void> Engine::DeleteSnapshots(const Context& ctx, const Uuid& vault_id,
                                     const std::vector<std::string>& snapshot_ids, bool prune) {
  CORVID_ASSIGN_OR_RETURN(model::Vault vault, cfg_.VaultByID(vault_id));
  if (vault.AppendOnly) return Unexpected(appendOnlyRefusal());
  // Comes after the append-only check, so an empty list is still refused there; elsewhere it
  // succeeds without a lock or a history row, even with prune set.
  if (snapshot_ids.empty()) return {};
  CORVID_ASSIGN_OR_RETURN(Releaser unlock, lockVault(ctx, vault_id));
  CORVID_ASSIGN_OR_RETURN(model::JobRecord rec, startJobRow("prune", vault, ""));
  // Kept rather than returned at once: an early return here would leave the started row without
  // finishJob.
  Result<void> done = deleteSnapshotsLocked(ctx, snapshot_ids, prune, rec.LogFile, vault);
  finishJob(rec, done ? "success" : "error", done ? "" : done.error().message(), /*notify=*/false);
  return done;
}

// Expects the caller to hold the vault lock. Unknown image and restic ids are skipped, while a
// malformed backup-server id is an error.
Result<void> Engine::deleteSnapshotsLocked(const Context& ctx, const std::vector<std::string>& snapshot_ids, bool prune,
                                           const std::string& log_path, const model::Vault& vault) {
  if (vault.Type == "pbs") {
    CORVID_ASSIGN_OR_RETURN(pbs::Config cfg, pbsConfigFor(vault));
    pbs::Client client(std::move(cfg));
    // Each id is parsed just before its deletion, so a bad one stops the run with the earlier
    // snapshots already gone and the later ones untouched. The prune flag has no effect here.
    for (const auto& id : snapshot_ids) {
      CORVID_ASSIGN_OR_RETURN(pbs::SnapshotRef ref, pbs::ParseSnapshotID(id));
      CORVID_TRY(client.DeleteSnapshot(ctx, ref.BackupType, ref.BackupID, ref.BackupTime));
    }
    return {};
  }

  CORVID_ASSIGN_OR_RETURN(RepoAccess access, repoFor(ctx, vault));
  const restic::Repo& repo = access.repo;
  std::vector<std::string> image_ids, restic_ids;
  for (const auto& id : snapshot_ids) (isImageID(id) ? image_ids : restic_ids).push_back(id);

  // Images go first: when they fail, no restic snapshot is touched.
  if (!image_ids.empty()) {
    CORVID_ASSIGN_OR_RETURN(imgstore::Store store, imgStoreFor(repo));
    CORVID_ASSIGN_OR_RETURN(std::vector<std::string> names, store.ListSnapshots());
    const std::set<std::string> present(names.begin(), names.end());
    bool deleted = false;
    for (const auto& id : image_ids) {
      // Without this check an unknown name would count as a deletion and start a collection for
      // nothing.
      if (present.count(id) == 0) continue;
      CORVID_TRY(store.DeleteIndex(id));
      deleted = true;
    }
    // Runs once after the last index is gone, so chunks shared by several deleted images are freed
    // together. If it fails, the indexes are already deleted.
    if (deleted) CORVID_TRY(store.GC(ctx));
  }

  if (restic_ids.empty()) return {};
  CORVID_ASSIGN_OR_RETURN(ResticAccess restic, client(log_path));
  CORVID_ASSIGN_OR_RETURN(std::vector<restic::Snapshot> all, restic.client.Snapshots(ctx, repo, ""));
  // The values point into the vector above, which must stay unchanged while the map is in use.
  std::map<std::string, const restic::Snapshot*> byID;
  for (const auto& s : all) {
    byID[s.ID] = &s;
    // emplace leaves an existing entry alone, whereas the full id is assigned; a short id
    // therefore never displaces a full one.
    if (!s.ShortID.empty()) byID.emplace(s.ShortID, &s);
  }
  // A set, because the same snapshot may be named by short and by full id, or a listing both by
  // the caller and through its data snapshot.
  std::set<std::string> forget;
  for (const auto& id : restic_ids) {
    auto it = byID.find(id);
    if (it == byID.end()) continue;
    const restic::Snapshot& s = *it->second;
    forget.insert(s.ID);
    if (hasTag(s, kListing)) continue;
    if (std::string listing = pairedListingScoped(all, s); !listing.empty()) forget.insert(listing);
  }
  if (!forget.empty()) {
    CORVID_TRY(restic.client.ForgetIDs(ctx, repo, std::vector<std::string>(forget.begin(), forget.end())));
  }
  // Independent of the forget above: a requested prune also runs when none of the ids was found.
  if (prune) CORVID_TRY(restic.client.Prune(ctx, repo));
  return {};
}

// Unlike the bulk deletion this checks that the snapshot belongs to the item, writes no history
// row and runs no restic prune.
Result<void> Engine::DeleteSnapshot(const Context& ctx, const Uuid& item_id, const std::string& snapshot_id) {
  CORVID_ASSIGN_OR_RETURN(model::ProtectedItem item, cfg_.ItemByID(item_id));
  CORVID_ASSIGN_OR_RETURN(model::Vault vault, cfg_.VaultByID(item.VaultID));
  if (vault.AppendOnly) return Unexpected(appendOnlyRefusal());
  CORVID_ASSIGN_OR_RETURN(Releaser unlock, lockVault(ctx, vault.ID));

  if (vault.Type == "pbs") {
    CORVID_ASSIGN_OR_RETURN(pbs::Config cfg, pbsConfigFor(vault));
    CORVID_ASSIGN_OR_RETURN(pbs::SnapshotRef ref, pbs::ParseSnapshotID(snapshot_id));
    // The datastore holds every item's (and machine's) snapshots.
    if (ref.BackupID != pbsBackupID(item)) return Unexpected(snapshotNotOfItem(snapshot_id, item));
    pbs::Client client(std::move(cfg));
    return client.DeleteSnapshot(ctx, ref.BackupType, ref.BackupID, ref.BackupTime);
  }

  CORVID_ASSIGN_OR_RETURN(RepoAccess access, repoFor(ctx, vault));
  const restic::Repo& repo = access.repo;
  if (isImageID(snapshot_id)) {
    // A store that is not there holds no such image; none is made for it.
    const std::string root = imgStoreRoot(repo);
    if (!root.empty() && !sys::IsDirectory(root)) return {};
    CORVID_ASSIGN_OR_RETURN(imgstore::Store store, imgStoreFor(repo));
    CORVID_ASSIGN_OR_RETURN(std::vector<std::string> names, store.ListSnapshots());
    if (std::find(names.begin(), names.end(), snapshot_id) == names.end()) return {};
    CORVID_ASSIGN_OR_RETURN(imgstore::Index index, store.ReadIndex(snapshot_id));
    // The index names the item it was made for; it is read before anything is deleted, since the
    // id itself proves no ownership.
    if (index.Item != item.ID.String()) return Unexpected(snapshotNotOfItem(snapshot_id, item));
    CORVID_TRY(store.DeleteIndex(snapshot_id));
    CORVID_TRY(store.GC(ctx));
    return {};
  }

  CORVID_ASSIGN_OR_RETURN(ResticAccess restic, client(""));
  // Asking with the item's tag is the ownership check for restic: a snapshot of another item is
  // simply not found.
  CORVID_ASSIGN_OR_RETURN(std::vector<restic::Snapshot> snaps, restic.client.Snapshots(ctx, repo, itemTag(item.ID)));
  const restic::Snapshot* found = nullptr;
  for (const auto& s : snaps) {
    if (s.ID == snapshot_id || s.ShortID == snapshot_id) {
      found = &s;
      break;
    }
  }
  // The empty id is refused separately because it would match a snapshot that has no short id.
  if (found == nullptr || snapshot_id.empty()) return Unexpected(Error("Snapshot nicht gefunden"));
  std::vector<std::string> ids = {found->ID};
  if (!hasTag(*found, kListing)) {
    if (std::string listing = pairedListing(snaps, *found); !listing.empty()) ids.push_back(listing);
  }
  return restic.client.ForgetIDs(ctx, repo, ids);
}

Result<void> Engine::WipeVault(const Context& ctx, const Uuid& vault_id) {
  CORVID_ASSIGN_OR_RETURN(model::Vault vault, cfg_.VaultByID(vault_id));
  if (vault.AppendOnly) return Unexpected(appendOnlyRefusal());
  CORVID_ASSIGN_OR_RETURN(Releaser unlock, lockVault(ctx, vault.ID));
  CORVID_ASSIGN_OR_RETURN(model::JobRecord rec, startJobRow("prune", vault, ""));

  Result<void> result;
  if (vault.Type == "pbs") {
    result = wipeVaultPBS(ctx, vault);
  } else if (auto access = repoFor(ctx, vault); !access) {
    result = Unexpected(access.error());  // the chunk store stays
  } else {
    const restic::Repo& repo = access->repo;
    // The lambda catches the returns hidden in the macros, so a restic error lands in result and
    // the row below is still finished.
    result = [&]() -> Result<void> {
      CORVID_ASSIGN_OR_RETURN(ResticAccess restic, client(rec.LogFile));
      CORVID_ASSIGN_OR_RETURN(std::vector<restic::Snapshot> snaps, restic.client.Snapshots(ctx, repo, ""));
      std::vector<std::string> ids;
      ids.reserve(snaps.size());
      for (const auto& s : snaps) ids.push_back(s.ID);
      CORVID_TRY(restic.client.ForgetIDs(ctx, repo, ids));
      return restic.client.Prune(ctx, repo);
    }();
    // Only beside a repository on a file system: any other location, taken
    // as a path, would name a folder relative to the working directory.
    if (const std::string root = imgStoreRoot(repo); !root.empty()) {
      // An earlier restic error keeps its place in result; a failed removal is reported when
      // restic succeeded.
      if (auto removed = sys::RemoveAll(root); !removed && result) result = Unexpected(removed.error());
    }
  }
  finishJob(rec, result ? "success" : "error", result ? "" : result.error().message(), /*notify=*/false);
  return result;
}

Result<void> Engine::wipeVaultPBS(const Context& ctx, const model::Vault& vault) {
  CORVID_ASSIGN_OR_RETURN(pbs::Config cfg, pbsConfigFor(vault));
  pbs::Client client(std::move(cfg));
  CORVID_ASSIGN_OR_RETURN(std::vector<pbs::Snapshot> snaps, client.ListSnapshots(ctx));
  // Ends at the first failed deletion, which leaves the remaining snapshots and the local folder
  // below in place.
  for (const auto& s : snaps) CORVID_TRY(client.DeleteSnapshot(ctx, s.BackupType, s.BackupID, s.BackupTime));
  (void)sys::RemoveAll(pbsCbtRoot(vault.ID));
  return {};
}

}  // namespace corvid::engine
