// The job kinds of volume images in the encrypted chunk store beside a
// restic repository (on file-system vaults only): the changed-block backup
// job and the store's upkeep (listing, retention per volume, maintenance,
// verify). They reach the engine only through a JobKit (engine/jobkit.h);
// the engine's methods of the same names call them.
//
// Files: chunkstore.cpp (where the store lies, its key), cbtbackup.cpp (the
// backup job), cbtupkeep.cpp (everything else).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "engine/jobkit.h"
#include "imgstore/build.h"
#include "imgstore/store.h"
#include "model/model.h"
#include "restic/client.h"

namespace corvid::engine::cbtjobs {

// The store's folder: the repository location and "_cbtimages", or "" for
// a location that is no local path (object stores, SFTP): nothing may be
// looked up, made or removed for those.
std::string imgStoreRoot(const restic::Repo& repo);
// The store there, keyed by the repository password; its folders are made
// when missing. Refused where imgStoreRoot is "".
Result<imgstore::Store> imgStoreFor(const restic::Repo& repo);

// --- backup job ---

// Backs the item's volumes up into the store, holding the store lock for
// the whole job. Ends the job through finish exactly once on every path and
// returns an error whenever the row does not end "success".
Result<void> streamDiskImageCBT(JobKit& kit, const Context& ctx, model::JobRecord& rec, const std::string& job_id,
                                const FinishFunc& finish, const model::ProtectedItem& item, const restic::Repo& repo);

struct VolumeResult {
  std::string snapshot;    // the new index
  int64_t bytesAdded = 0;  // new chunks × 4 MiB
  int64_t bytesRead = 0;   // chunks read × 4 MiB
  bool reused = false;     // some position came from the previous image
};
// One volume: only the chunks that may have changed when the saved state
// can be trusted (imgcbt::PlanVolumeBackup: found, same journal not cut
// back, same geometry, its image readable and the item's, journal scan
// done, last full read at most 14 days ago), every chunk otherwise. The
// state moves on only after the index was written.
Result<VolumeResult> backupVolumeCBT(JobKit& kit, const Context& ctx, const imgstore::Store& store,
                                     const std::string& item_id, const imgstore::BuildProgress& progress,
                                     const std::string& volume_name, const std::string& volume,
                                     const std::vector<std::string>& excludes);

// --- listing, retention, upkeep ---

// The item's images as snapshot records, newest first within a volume; none
// (and nothing created) where no store exists.
Result<std::vector<restic::Snapshot>> imageSnapshotsCBT(const restic::Repo& repo, const model::ProtectedItem& item);
// Keeps per volume what the counts say, deletes the rest, then collects
// garbage when anything went.
Result<void> applyImageRetention(const model::Retention& keep, const restic::Repo& repo,
                                 const model::ProtectedItem& item);
// What applyImageRetention would do, counted the same way.
struct RetentionCounts {
  int64_t total = 0;
  int64_t keep = 0;
  int64_t remove = 0;
};
Result<RetentionCounts> imageRetentionCounts(const restic::Repo& repo, const model::ProtectedItem& item,
                                             const model::Retention& policy);
// Garbage collection, then every image checked for its chunk files.
Result<void> maintainImageStore(const restic::Repo& repo);
// The verify job's step: connects the vault and runs verifyImageStore into
// the job's summary log.
Result<void> verifyImages(JobKit& kit, const Context& ctx, const std::string& log_path, const model::Vault& vault);
// Every distinct chunk of the store read back once, one index in memory at
// a time; the image of the greatest name reassembled as the sample.
Result<void> verifyImageStore(const Context& ctx, Writer& out, const restic::Repo& repo);

}  // namespace corvid::engine::cbtjobs
