// The VHD restore: a disk-image snapshot of an item written as fixed-size
// VHD files into a folder, from the image chunk store ("img-…" ids), from
// the one image file of a restic snapshot, or one VHD per disk archive of a
// backup-server snapshot. It reaches the engine only through a JobKit
// (engine/jobkit.h); the engine's RestoreImageAsVHD makes the job's row and
// calls it.
//
// Files: vhdrestore.cpp (all of it); restorefiles.h (free space, progress).
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "engine/jobkit.h"
#include "model/model.h"
#include "restic/client.h"

namespace corvid::engine::vhdjobs {

// The job after its row exists: the job log's opening line, the restore,
// "FERTIG: VHD erstellt: %s" or "FEHLER: %v", then the row ended through
// finish ("success", "error", or "cancelled" when ctx ended it). Returns
// the VHD's path, or target for a backup-server snapshot of several disks.
Result<std::string> restoreImageAsVHD(JobKit& kit, const Context& ctx, const model::JobRecord& rec,
                                      const FinishFunc& finish, const model::Vault& vault,
                                      const std::string& snapshot_id, const std::string& target);

// Told a line for the job log (a VHD that must be written in place).
using NoteFunc = std::function<void(const std::string&)>;

// One image of the chunk store beside repo as target/<volume>.vhd.
Result<std::string> restoreImageCBT(JobKit& kit, const Context& ctx, const restic::Repo& repo,
                                    const std::string& snapshot_id, const std::string& target,
                                    const std::string& job_id, const NoteFunc& note = {});

// Every disk archive of a backup-server snapshot as target/<disk>.vhd, in
// the snapshot's order; progress runs across all disks. The path of the
// VHD for one disk, target for several.
Result<std::string> restoreImagePBS(JobKit& kit, const Context& ctx, const std::string& snapshot_id,
                                    const std::string& target, const std::string& job_id, const model::Vault& vault,
                                    const NoteFunc& note = {});

}  // namespace corvid::engine::vhdjobs
