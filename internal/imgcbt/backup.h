// One volume backup into the chunk store, reading only the 4 MiB positions
// that may have changed since the previous image, and the image snapshots
// of one item.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "diskimage/alloc.h"
#include "diskimage/ntfsrecord.h"
#include "diskimage/volume.h"
#include "imgstore/build.h"
#include "imgstore/store.h"

namespace corvid::imgcbt {

struct VolumeBackup {
  std::string ItemID;
  std::string Volume;        // volume name within the item (C, not C:\)
  std::string SnapshotName;  // name of the new index
  // The previous image and the allocation map saved with it; without both,
  // or when the previous image has another volume size, every position is
  // read.
  const imgstore::Index* Previous = nullptr;
  const diskimage::AllocationMap* PreviousMap = nullptr;
  // Byte ranges known to have changed since the previous image (data of
  // changed files, index blocks of their folders, the MFT).
  std::vector<std::vector<diskimage::Extent>> ChangedExtents{};
  int64_t CreatedUnix = 0;
  imgstore::BuildProgress Progress{};
  int Workers = 0;  // see imgstore::BuildRequest
};

// Reads the volume as its image holds it (free and excluded clusters as
// zeros), stores the changed chunks and writes the index under
// SnapshotName with Item set. On failure: no index, the counters reached
// and the error ("write index: %w" when only the index failed). Neither
// takes the store lock nor saves the state: the caller holds the lock for
// the whole job and saves the state after success.
imgstore::BuildResult BackupVolume(const Context& ctx, const imgstore::Store& store,
                                   const diskimage::VolumeSource& source, const VolumeBackup& req);

struct ItemImage {
  std::string Name;
  imgstore::Index Index;
};

// The item's images, in descending name order (newest first within a
// volume, since names end in a fixed-width time). Indexes that cannot be
// read are skipped.
Result<std::vector<ItemImage>> ListItemSnapshots(const imgstore::Store& store, std::string_view item_id);

}  // namespace corvid::imgcbt
