// Volume images backed up into a restic vault as one file each, through
// restic's standard-input backup, with a second small snapshot beside each
// that holds the volume's file listing, so image browsing can list and
// extract files without reading NTFS through restic. No job row and no job
// log: progress goes to the bus and the snapshot id back to the caller (the
// tool's image commands). They reach the engine only through a JobKit
// (engine/jobkit.h); the engine's methods of the same names call them.
//
// The two snapshots of one backup:
//   image    <label>.img         tags "item:<new UUID>", "vol:<label>"
//   listing  <label>.listing.gz  the same two and "_listing"
// The item id is new for every backup, so the pair belongs to no configured
// item (and no item's retention), and the listing is made after the image,
// so it pairs with it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "diskimage/volume.h"
#include "engine/jobkit.h"
#include "restic/client.h"

namespace corvid::engine::volimage {

// Names the image backup of a live volume puts ahead of the caller's
// excludes.
const std::vector<std::string>& defaultImageExcludes();

// Makes the run's restic client (without job logs).
using ClientFunc = std::function<Result<restic::Client>()>;

struct ImageBackup {
  std::string snapshotID;
  int64_t bytesAdded = 0;
  bool warnings = false;  // restic ended with its warnings and a snapshot
};

// A raw NTFS volume image file under the given label, without excludes.
Result<std::string> backupImageFileWithListing(JobKit& kit, const Context& ctx, const ClientFunc& client,
                                               const Uuid& vault_id, const std::string& label,
                                               const std::string& path);

// A live volume through the platform's volume snapshot (none on this
// build), with the default excludes and then the caller's.
Result<ImageBackup> backupVolumeImage(JobKit& kit, const Context& ctx, const ClientFunc& client,
                                      const Uuid& vault_id, const std::string& volume,
                                      const std::vector<std::string>& excludes);

struct SourceRequest {
  Uuid itemID;
  std::string label;
  diskimage::VolumeSource* source = nullptr;
  std::vector<std::string> excludes;
};

// Streams the volume into an image snapshot, then backs its listing up. A
// failing stream fails the backup with the stream's error, whatever restic
// reported, and leaves no snapshot of this backup behind; a listing that
// cannot be made or stored is only a warning in the program log.
Result<ImageBackup> backupVolumeSource(JobKit& kit, const Context& ctx, const restic::Repo& repo,
                                       restic::Client& client, const std::string& job_id, const SourceRequest& req);

}  // namespace corvid::engine::volimage
