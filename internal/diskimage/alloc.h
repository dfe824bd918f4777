// The cluster allocation of a volume: which clusters are in use, which were
// excluded by path patterns, and a reader that returns zeros for all others,
// so image backups copy only what the volume uses.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "diskimage/ntfsrecord.h"
#include "diskimage/readerat.h"

namespace corvid::diskimage {

// A volume's allocation bitmap (cluster c is bit c%8 of byte c/8, least
// significant bit first, 1 = allocated) and its excluded clusters.
class AllocationMap {
 public:
  int64_t BytesPerCluster = 0;
  int64_t ClusterCount = 0;
  int64_t VolumeSize = 0;  // bytes covered by the map

  AllocationMap() = default;
  AllocationMap(int64_t bytes_per_cluster, int64_t cluster_count, int64_t volume_size, std::string bitmap)
      : BytesPerCluster(bytes_per_cluster),
        ClusterCount(cluster_count),
        VolumeSize(volume_size),
        bitmap_(std::move(bitmap)) {}

  // Clusters outside the bitmap count as allocated.
  bool Allocated(int64_t c) const;
  bool Excluded(int64_t c) const;
  // Allocated and not excluded: the cluster's bytes belong in an image.
  bool Live(int64_t c) const { return Allocated(c) && !Excluded(c); }
  // The first cluster at or after c (at most limit) whose live state
  // differs from that of c.
  int64_t LiveRunEnd(int64_t c, int64_t limit) const;
  // Set bits of the bitmap, at most ClusterCount (excluded ones included).
  int64_t AllocatedClusters() const;
  const std::string& Bitmap() const { return bitmap_; }
  // Empty until the first MarkExcluded that marks something.
  const std::string& ExcludedBitmap() const { return excluded_; }
  // Marks the clusters under the extents (sparse ones skipped) as excluded;
  // there is no way back.
  void MarkExcluded(const std::vector<Extent>& extents);

 private:
  std::string bitmap_;
  std::string excluded_;
};

// Rebuilds a map from saved state; nothing excluded.
AllocationMap NewAllocationMap(int64_t bytes_per_cluster, int64_t cluster_count, int64_t volume_size,
                               std::string bitmap);

// Reads the $Bitmap of an NTFS volume. The volume size from the boot sector
// must fit the $Bitmap (ErrVolumeSize) and the source must reach the
// volume's end (ErrTruncatedVolume); a larger source is fine.
Result<AllocationMap> ReadNTFSAllocationMap(ReaderAt& r);

// Exclude patterns name a file or a whole directory by its path from the
// volume root, compared without regard to case; "\" and "/" both separate,
// and leading or trailing separators do not count. There are no wildcards.
std::string NormExclude(std::string_view pattern);
bool MatchExclude(std::string_view path, const std::vector<std::string>& patterns);

// The volume as an image holds it: free and excluded clusters read as zeros
// without touching the source; past VolumeSize there is nothing. A source
// that ends before a live cluster fails the read with ErrTruncatedVolume.
class ImageReaderAt : public ReaderAt {
 public:
  ImageReaderAt(std::shared_ptr<ReaderAt> raw, std::shared_ptr<const AllocationMap> alloc)
      : raw_(std::move(raw)), alloc_(std::move(alloc)) {}
  Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override;
  int64_t Size() const { return alloc_->VolumeSize; }

 private:
  std::shared_ptr<ReaderAt> raw_;
  std::shared_ptr<const AllocationMap> alloc_;
};

// The map must have a BytesPerCluster above 0.
std::shared_ptr<ImageReaderAt> NewImageReaderAt(std::shared_ptr<ReaderAt> raw,
                                                std::shared_ptr<const AllocationMap> alloc);

}  // namespace corvid::diskimage
