// Which fixed-size chunks of a volume an incremental image must read again.
#pragma once

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "diskimage/alloc.h"
#include "diskimage/ntfsrecord.h"

namespace corvid::diskimage {

// Chunk k covers volume bytes [k × chunk_size, (k + 1) × chunk_size).
// Marks the chunks under every allocation-bitmap byte that differs between
// the two maps (when both are given and share a cluster size; a byte present
// in only one bitmap counts when it is not zero) and the chunks under every
// extent of positive length (sparse extents have no clusters). Extents are cut
// at the current map's volume size. A chunk size of 0 or less marks nothing.
std::unordered_set<int64_t> ChangedChunkPositions(const AllocationMap* previous, const AllocationMap* current,
                                                  const std::vector<std::vector<Extent>>& extent_lists,
                                                  int64_t chunk_size);

}  // namespace corvid::diskimage
