// The engine's entries into the volume image backups with listings
// (volimagejobs.h).
#include "engine/engine.h"
#include "engine/enginekit.h"
#include "engine/volimagejobs.h"

namespace corvid::engine {

namespace {

// Backs up image files and volumes through volimage, which returns snapshot data instead of a job
// record. It receives a function that asks the engine for a restic client at each call, so an
// error in getting one surfaces inside the backup. The function refers to the engine and must not
// outlive it.
volimage::ClientFunc plainClient(Engine& e) {
  return [&e]() -> Result<restic::Client> {
    CORVID_ASSIGN_OR_RETURN(ResticAccess access, e.client(""));
    return std::move(access.client);
  };
}

}  // namespace

Result<std::string> Engine::BackupImageFileWithListing(const Context& ctx, const Uuid& vault_id,
                                                       const std::string& label, const std::string& path) {
  EngineKit kit(*this);
  return volimage::backupImageFileWithListing(kit, ctx, plainClient(*this), vault_id, label, path);
}

Result<std::pair<std::string, int64_t>> Engine::BackupVolumeImage(const Context& ctx, const Uuid& vault_id,
                                                                  const std::string& volume,
                                                                  const std::vector<std::string>& excludes) {
  EngineKit kit(*this);
  CORVID_ASSIGN_OR_RETURN(volimage::ImageBackup done,
                          volimage::backupVolumeImage(kit, ctx, plainClient(*this), vault_id, volume, excludes));
  // The caller gets the snapshot ID first, then the number of bytes added.
  return std::pair{std::move(done.snapshotID), done.bytesAdded};
}

}  // namespace corvid::engine
