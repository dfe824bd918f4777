// Job kinds whose modules have not landed in this build yet. Each answers an
// error that names the missing kind and wraps ErrKindMissing, and honours
// its contract otherwise: the operations that must end their job through
// finish do so. A kind's own file replaces its entry here.
#include "engine/engine.h"
#include "sys/files.h"

namespace corvid::engine {

namespace {

Error missing(std::string_view kind) { return Errorf("%s: %w", kind, ErrKindMissing); }

Result<void> endMissing(const FinishFunc& finish, std::string_view kind) {
  Error err = missing(kind);
  finish("error", err.message());
  return Unexpected(err);
}

// The chunk store of volume images lies beside its repository.
bool imageStoreExists(const restic::Repo& repo) { return sys::IsDirectory(repo.Location + "_cbtimages"); }

}  // namespace

JobResult Engine::runPVEBackup(const Context&, const std::string&, const model::ProtectedItem&) {
  return {{}, missing("Proxmox-VE-Sicherung")};
}

StagedFolder Engine::stageDatabaseDump(const Context&, const std::string&, const model::ProtectedItem&) {
  return {"", missing("Datenbank-Sicherung")};
}

StagedFolder Engine::stageEmailDump(const Context&, const std::string&, const model::ProtectedItem&) {
  return {"", missing("E-Mail-Sicherung")};
}

PreparedSources Engine::prepareHyperVSources(const Context&, const std::string&, const model::ProtectedItem&) {
  return {{}, nullptr, missing("Hyper-V-Sicherung")};
}

PreparedSources Engine::prepareExchangeSources(const Context&, const std::string&, const model::ProtectedItem&) {
  return {{}, nullptr, missing("Exchange-Sicherung")};
}

Result<void> Engine::streamDiskImageCBT(const Context&, model::JobRecord&, const std::string&,
                                        const FinishFunc& finish, const model::ProtectedItem&, const restic::Repo&) {
  return endMissing(finish, "inkrementelle Disk-Image-Sicherung");
}

Result<void> Engine::streamLinuxImage(const Context&, model::JobRecord&, restic::Client&,
                                      const model::ProtectedItem&, const restic::Repo&) {
  return Unexpected(missing("Linux-Block-Image-Sicherung"));
}

Result<void> Engine::applyImageRetention(const model::Retention&, const restic::Repo& repo,
                                         const model::ProtectedItem&) {
  if (!imageStoreExists(repo)) return {};  // no images, nothing to thin out
  return Unexpected(missing("Disk-Image-Aufbewahrung"));
}

Result<std::vector<restic::Snapshot>> Engine::imageSnapshotsCBT(const restic::Repo& repo,
                                                                const model::ProtectedItem&) {
  if (!imageStoreExists(repo)) return std::vector<restic::Snapshot>{};
  return Unexpected(missing("Disk-Image-Snapshots"));
}

Result<void> Engine::maintainImageStore(const restic::Repo& repo) {
  if (!imageStoreExists(repo)) return {};
  return Unexpected(missing("Disk-Image-Store-Wartung"));
}

Result<void> Engine::verifyImages(const Context& ctx, const std::string&, const model::Vault& vault) {
  CORVID_ASSIGN_OR_RETURN(RepoAccess repo, repoFor(ctx, vault));
  if (!imageStoreExists(repo.repo)) return {};
  return Unexpected(missing("Disk-Image-Store-Prüfung"));
}

}  // namespace corvid::engine
