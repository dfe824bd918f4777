// The engine's entries into the Proxmox VE job kinds (pvejobs.h).
#include "engine/engine.h"
#include "engine/enginekit.h"
#include "engine/pvejobs.h"

namespace corvid::engine {

// Hands Proxmox VE backups and restores from a vault to pvejobs, each with a kit that lives only
// for the call. The backup's record and error are moved into the engine's JobResult; the restore's
// result is returned unchanged.
JobResult Engine::runPVEBackup(const Context& ctx, const std::string& job_id, const model::ProtectedItem& item) {
  EngineKit kit(*this);
  pvejobs::PVEJobResult r = pvejobs::runPVEBackup(kit, ctx, job_id, item);
  return {std::move(r.record), std::move(r.err)};
}

Result<std::string> Engine::RestorePVEFromVault(const Context& ctx, const Uuid& item_id,
                                                const std::string& snapshot_id, int64_t vmid,
                                                const std::string& storage) {
  EngineKit kit(*this);
  return pvejobs::RestorePVEFromVault(kit, ctx, item_id, snapshot_id, vmid, storage);
}

}  // namespace corvid::engine
