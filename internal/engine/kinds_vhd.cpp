// The engine's side of the VHD restore (engine/vhdjobs.h): the row, the
// vault's lock and cancellation around the kind.
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "engine/engine.h"
#include "engine/enginekit.h"
#include "engine/vhdjobs.h"

namespace corvid::engine {

// Restores an image snapshot as a VHD within the caller's call. The item, vault and target are
// checked and the vault is locked before the history row is made, so a refusal leaves no row. The
// job is then tracked for cancellation, and the kind reports its end through the finish function.
Result<std::string> Engine::RestoreImageAsVHD(const Context& ctx, const Uuid& item_id, const std::string& snapshot_id,
                                              const std::string& target) {
  CORVID_ASSIGN_OR_RETURN(model::ProtectedItem item, cfg_.ItemByID(item_id));
  CORVID_ASSIGN_OR_RETURN(model::Vault vault, cfg_.VaultByID(item.VaultID));
  if (base::TrimSpace(target).empty()) return Unexpected(Error("kein Zielordner angegeben"));
  CORVID_TRY(SafeRestoreTarget(target));
  CORVID_ASSIGN_OR_RETURN(Releaser vault_lock, lockVault(ctx, vault.ID));

  model::JobRecord rec;
  rec.ID = Uuid::NewRandom().String();
  rec.ItemID = item.ID.String();
  rec.VaultID = vault.ID.String();
  rec.Type = "restore";
  rec.Status = "running";
  rec.StartedAt = now();
  if (auto log_path = hist_.LogPath(rec.ID)) rec.LogFile = *log_path;
  // The restore goes on without its history row.
  if (auto r = hist_.Insert(rec); !r) base::LogError("recording job start", {{"job", rec.ID}, {"err", r.error()}});
  bus_.JobDone(rec);

  CancellableContext job = WithCancel(ctx);
  ScopedCancel cancel_job(job.cancel);
  Releaser untrack = track(rec.ID, job.cancel);
  bool ended = false;
  // The first report wins: a later one is ignored, so the row is finished at most once. The
  // closure refers to locals of this call and must not be kept beyond it.
  FinishFunc finish = [this, &rec, &ended](const std::string& status, const std::string& text) {
    if (ended) return;
    ended = true;
    finishJob(rec, status, text);
  };
  EngineKit kit(*this);
  return vhdjobs::restoreImageAsVHD(kit, job.ctx, rec, finish, vault, snapshot_id, target);
}

}  // namespace corvid::engine
