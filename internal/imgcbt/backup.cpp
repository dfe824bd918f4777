/*
 * Decides which chunk positions of a volume must be read, has the image built from them and writes
 * its index last, so a failed build leaves no index under the new name. The item ID stored in that
 * index is what ListItemSnapshots later filters by.
 */
#include "imgcbt/backup.h"

#include <algorithm>
#include <unordered_set>

#include "base/format.h"
#include "diskimage/changed.h"
#include "imgcbt/metadata.h"

namespace corvid::imgcbt {

imgstore::BuildResult BackupVolume(const Context& ctx, const imgstore::Store& store,
                                   const diskimage::VolumeSource& source, const VolumeBackup& req) {
  imgstore::BuildResult out;
  // A name that cannot be written is found before the volume is read.
  if (auto ok = imgstore::ValidName("Snapshot-Name", req.SnapshotName); !ok) {
    out.err = ok.error();
    return out;
  }
  const std::shared_ptr<diskimage::AllocationMap>& current = source.Alloc();
  const int64_t size = source.VolumeSize();

  const imgstore::Index* previous = nullptr;
  std::unordered_set<int64_t> changed;
  // Positions are offsets into the volume, so the old chunks only line up when both sizes are
  // equal.
  if (req.Previous != nullptr && req.PreviousMap != nullptr && req.Previous->VolumeSize == size) {
    previous = req.Previous;
    // The journal never names the metadata files that every change
    // touches; without them the new image would carry a stale bitmap.
    std::vector<std::vector<diskimage::Extent>> evidence = req.ChangedExtents;
    evidence.push_back(systemFileExtents(source.Reader));
    changed = diskimage::ChangedChunkPositions(req.PreviousMap, current.get(), evidence, imgstore::kChunkSize);
  }

  // The request takes a raw pointer; this shared_ptr keeps the reader alive until the build
  // returns.
  std::shared_ptr<diskimage::ImageReaderAt> image = source.ImageReader();
  // Without a previous index the empty changed set does not mean that nothing changed: the build
  // then reads every position.
  out = imgstore::BuildIncremental(ctx, store,
                                   imgstore::BuildRequest{.Previous = previous,
                                                          .Volume = image.get(),
                                                          .Changed = &changed,
                                                          .VolumeName = req.Volume,
                                                          .VolumeSize = size,
                                                          .CreatedUnix = req.CreatedUnix,
                                                          .Progress = req.Progress,
                                                          .Workers = req.Workers});
  if (out.err) return out;
  // Must precede WriteIndex, or the stored index would belong to no item.
  out.index->Item = req.ItemID;
  if (auto written = store.WriteIndex(req.SnapshotName, *out.index); !written) {
    // Only the index is dropped; the counters in out.stats stay for the caller.
    out.index.reset();
    out.err = Errorf("write index: %w", written.error());
  }
  return out;
}

Result<std::vector<ItemImage>> ListItemSnapshots(const imgstore::Store& store, std::string_view item_id) {
  CORVID_ASSIGN_OR_RETURN(std::vector<std::string> names, store.ListSnapshots());
  std::vector<ItemImage> out;
  // Walks the names backwards, since ListSnapshots gives them in ascending order.
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    auto index = store.ReadIndex(*it);
    if (!index || index->Item != item_id) continue;
    out.push_back(ItemImage{*it, std::move(*index)});
  }
  return out;
}

}  // namespace corvid::imgcbt
