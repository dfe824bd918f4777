// The image backup on backup-server vaults: the volumes or disks of a
// disk-image item as fixed-index archives of one snapshot.
#include "engine/pbsjobs.h"

namespace corvid::engine::pbsjobs {

Result<void> runPBSImageBackup(JobKit&, const Context&, model::JobRecord&, const std::string&,
                               const FinishFunc& finish, const model::ProtectedItem&, const model::Vault&) {
  Error err = Errorf("Disk-Image-Sicherung auf Proxmox Backup Server: %w", ErrKindMissing);
  finish("error", err.message());
  return Unexpected(err);
}

}  // namespace corvid::engine::pbsjobs
