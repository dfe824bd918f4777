// What a keep policy would do to one item's snapshots, deleting nothing:
// restic's dry-run forget, or the image retention's own count over the
// chunk store.
#include "engine/engine.h"

namespace corvid::engine {

// Answers two read-only questions about snapshots: what a keep policy would leave, and which
// entries of one snapshot match a query. Both resolve the configuration entry first, then the
// repository, then a restic client, and return the first error met. The preview leaves that path
// early for an empty policy and for incremental disk images.
Result<RetentionPreviewResult> Engine::RetentionPreview(const Context& ctx, const Uuid& item_id,
                                                        const model::Retention& policy) {
  CORVID_ASSIGN_OR_RETURN(model::ProtectedItem item, cfg_.ItemByID(item_id));
  // A policy without counts keeps everything, so the snapshots are counted as kept instead of
  // asking restic for a forget without a keep rule.
  if (policy.IsZero()) {
    CORVID_ASSIGN_OR_RETURN(std::vector<restic::Snapshot> snaps, Snapshots(ctx, item.ID));
    const auto n = static_cast<int64_t>(snaps.size());
    return RetentionPreviewResult{.Total = n, .Keep = n, .Remove = 0};
  }
  CORVID_ASSIGN_OR_RETURN(model::Vault vault, cfg_.VaultByID(item.VaultID));
  CORVID_ASSIGN_OR_RETURN(RepoAccess repo, repoFor(ctx, vault));
  // The same condition as in applyRetention, so that the preview counts in the store the retention
  // would work on.
  if (item.Kind() == "diskimage" && cfg_.Get().Settings.DiskImageIncremental) {
    return imageRetentionCounts(repo.repo, item, policy);
  }
  CORVID_ASSIGN_OR_RETURN(ResticAccess restic, client(""));
  CORVID_ASSIGN_OR_RETURN(std::vector<restic::ForgetGroup> groups,
                          restic.client.ForgetPreview(ctx, repo.repo, itemTag(item.ID), policy));
  RetentionPreviewResult out;
  // The policy applies to each group by itself: two groups of five with keep-last 3 give 6 kept
  // and 4 removed.
  for (const auto& g : groups) {
    out.Keep += static_cast<int64_t>(g.Keep.size());
    out.Remove += static_cast<int64_t>(g.Remove.size());
  }
  out.Total = out.Keep + out.Remove;
  return out;
}

Result<std::vector<restic::Node>> Engine::Search(const Context& ctx, const Uuid& vault_id,
                                                 const std::string& snapshot_id, const std::string& query) {
  CORVID_ASSIGN_OR_RETURN(model::Vault vault, cfg_.VaultByID(vault_id));
  CORVID_ASSIGN_OR_RETURN(RepoAccess repo, repoFor(ctx, vault));
  CORVID_ASSIGN_OR_RETURN(ResticAccess restic, client(""));
  restic::LsResult found = restic.client.Find(ctx, repo.repo, snapshot_id, restic::kFindLimit, query);
  // LsResult carries its error beside the nodes, so it has to be checked before they are used.
  if (found.err) return Unexpected(*found.err);
  return std::move(found.nodes);
}

}  // namespace corvid::engine
