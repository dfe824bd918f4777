// Deleting chosen snapshots of one vault as a job of its own (row "prune"):
// backup-server snapshots on the server; elsewhere images of the chunk store
// beside the repository (then their unused chunks) and restic snapshots
// together with their file-listing snapshots, forgotten in one restic run.
#include <map>
#include <set>

#include "engine/engine.h"

namespace corvid::engine {

namespace {

constexpr std::string_view kImagePrefix = "img-";
constexpr std::string_view kListing = "_listing";

bool isImageID(const std::string& id) { return id.size() >= kImagePrefix.size() && id.starts_with(kImagePrefix); }

}  // namespace

Result<void> Engine::DeleteSnapshots(const Context& ctx, const Uuid& vault_id,
                                     const std::vector<std::string>& snapshot_ids, bool prune) {
  CORVID_ASSIGN_OR_RETURN(model::Vault vault, cfg_.VaultByID(vault_id));
  if (vault.AppendOnly) {
    return Unexpected(Error("Ziel ist Append-only/WORM (unveränderlich) — Snapshots können nicht gelöscht werden"));
  }
  if (snapshot_ids.empty()) return {};
  CORVID_ASSIGN_OR_RETURN(Releaser unlock, lockVault(ctx, vault_id));
  CORVID_ASSIGN_OR_RETURN(model::JobRecord rec, startJobRow("prune", vault, ""));
  Result<void> done = deleteSnapshotsLocked(ctx, snapshot_ids, prune, rec.LogFile, vault);
  finishJob(rec, done ? "success" : "error", done ? "" : done.error().message(), /*notify=*/false);
  return done;
}

Result<void> Engine::deleteSnapshotsLocked(const Context& ctx, const std::vector<std::string>& snapshot_ids, bool prune,
                                           const std::string& log_path, const model::Vault& vault) {
  if (vault.Type == "pbs") {
    CORVID_ASSIGN_OR_RETURN(pbs::Config cfg, pbsConfigFor(vault));
    pbs::Client client(std::move(cfg));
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
      if (present.count(id) == 0) continue;
      CORVID_TRY(store.DeleteIndex(id));
      deleted = true;
    }
    if (deleted) CORVID_TRY(store.GC(ctx));
  }

  if (restic_ids.empty()) return {};
  CORVID_ASSIGN_OR_RETURN(ResticAccess restic, client(log_path));
  CORVID_ASSIGN_OR_RETURN(std::vector<restic::Snapshot> all, restic.client.Snapshots(ctx, repo, ""));
  std::map<std::string, const restic::Snapshot*> byID;
  for (const auto& s : all) {
    byID[s.ID] = &s;
    if (!s.ShortID.empty()) byID.emplace(s.ShortID, &s);
  }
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
  if (prune) CORVID_TRY(restic.client.Prune(ctx, repo));
  return {};
}

}  // namespace corvid::engine
