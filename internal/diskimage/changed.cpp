#include "diskimage/changed.h"

#include <algorithm>

namespace corvid::diskimage {
namespace {

// Adds the chunks covering bytes [first, last] (inclusive; last >= first >= 0).
void MarkRange(std::unordered_set<int64_t>& set, __int128 first, __int128 last, int64_t chunk_size) {
  for (__int128 k = first / chunk_size; k <= last / chunk_size; k++) set.insert(static_cast<int64_t>(k));
}

}  // namespace

std::unordered_set<int64_t> ChangedChunkPositions(const AllocationMap* previous, const AllocationMap* current,
                                                  const std::vector<std::vector<Extent>>& extent_lists,
                                                  int64_t chunk_size) {
  std::unordered_set<int64_t> set;
  if (chunk_size <= 0) return set;

  if (previous != nullptr && current != nullptr && previous->BytesPerCluster == current->BytesPerCluster &&
      current->BytesPerCluster > 0) {
    const __int128 byte_span = __int128{8} * current->BytesPerCluster;  // volume bytes under one bitmap byte
    auto mark_byte = [&](size_t j) { MarkRange(set, j * byte_span, (j + 1) * byte_span - 1, chunk_size); };
    const std::string& a = previous->Bitmap();
    const std::string& b = current->Bitmap();
    const size_t m = std::min(a.size(), b.size());
    for (size_t j = 0; j < m; j++) {
      if (a[j] != b[j]) mark_byte(j);
    }
    for (size_t j = m; j < b.size(); j++) {
      if (b[j] != 0) mark_byte(j);
    }
    for (size_t j = m; j < a.size(); j++) {
      if (a[j] != 0) mark_byte(j);
    }
  }

  for (const auto& list : extent_lists) {
    for (const Extent& e : list) {
      if (e.Off < 0 || e.Len <= 0) continue;
      __int128 first = e.Off;
      __int128 last = __int128{e.Off} + e.Len - 1;
      // Chunks past the end of the volume do not exist; a damaged volume
      // must not make this set absurdly large.
      if (current != nullptr) {
        if (first >= current->VolumeSize) continue;
        last = std::min<__int128>(last, current->VolumeSize - 1);
      }
      MarkRange(set, first, last, chunk_size);
    }
  }
  return set;
}

}  // namespace corvid::diskimage
