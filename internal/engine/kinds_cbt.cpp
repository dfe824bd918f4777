// The engine's entries into the chunk-store image kinds (cbtjobs.h).
#include "engine/cbtjobs.h"
#include "engine/engine.h"
#include "engine/enginekit.h"

namespace corvid::engine {

// Passes the engine's chunk-store image calls on to free functions in cbtjobs. The streaming
// backup and the verification need the engine itself and reach it through an EngineKit built for
// the call; the store lookup, retention, snapshot listing and maintenance get only their
// arguments. Errors come back to the caller as cbtjobs returned them, and only the retention
// counts are converted into another type.
std::string Engine::imgStoreRoot(const restic::Repo& repo) { return cbtjobs::imgStoreRoot(repo); }

Result<imgstore::Store> Engine::imgStoreFor(const restic::Repo& repo) { return cbtjobs::imgStoreFor(repo); }

Result<void> Engine::streamDiskImageCBT(const Context& ctx, model::JobRecord& rec, const std::string& job_id,
                                        const FinishFunc& finish, const model::ProtectedItem& item,
                                        const restic::Repo& repo) {
  // The kit is a local of this call, so cbtjobs must not keep a reference to it once the backup
  // has returned.
  EngineKit kit(*this);
  return cbtjobs::streamDiskImageCBT(kit, ctx, rec, job_id, finish, item, repo);
}

Result<void> Engine::applyImageRetention(const model::Retention& keep, const restic::Repo& repo,
                                         const model::ProtectedItem& item) {
  return cbtjobs::applyImageRetention(keep, repo, item);
}

Result<std::vector<restic::Snapshot>> Engine::imageSnapshotsCBT(const restic::Repo& repo,
                                                                const model::ProtectedItem& item) {
  return cbtjobs::imageSnapshotsCBT(repo, item);
}

Result<RetentionPreviewResult> Engine::imageRetentionCounts(const restic::Repo& repo, const model::ProtectedItem& item,
                                                            const model::Retention& policy) {
  CORVID_ASSIGN_OR_RETURN(cbtjobs::RetentionCounts c, cbtjobs::imageRetentionCounts(repo, item, policy));
  // Only the type changes here; a failed count has already returned its error above.
  return RetentionPreviewResult{.Total = c.total, .Keep = c.keep, .Remove = c.remove};
}

Result<void> Engine::maintainImageStore(const restic::Repo& repo) { return cbtjobs::maintainImageStore(repo); }

Result<void> Engine::verifyImages(const Context& ctx, const std::string& log_path, const model::Vault& vault) {
  EngineKit kit(*this);
  return cbtjobs::verifyImages(kit, ctx, log_path, vault);
}

}  // namespace corvid::engine
