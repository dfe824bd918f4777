// Writing one image snapshot: the volume cut into 4 MiB positions, the
// chunks of changed positions stored, unchanged positions taken from the
// previous index without reading them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_set>

#include "base/context.h"
#include "base/error.h"
#include "diskimage/readerat.h"
#include "imgstore/store.h"

namespace corvid::imgstore {

// The counters of one run. After a complete run Positions = Read + Reused
// and Read = Zero + New + the positions whose chunk the store already had.
struct BuildStats {
  int64_t Positions = 0;  // length of the new chunk list
  int64_t Zero = 0;       // read and all zero (not stored)
  int64_t Read = 0;       // read from the volume
  int64_t New = 0;        // written as new chunk files
  int64_t Reused = 0;     // taken from the previous index unread

  friend bool operator==(const BuildStats&, const BuildStats&) = default;
};

// Called with (position, number of positions) before each position, on the
// caller's thread.
using BuildProgress = std::function<void(int64_t position, int64_t positions)>;

struct BuildRequest {
  // The previous image of the same volume and size; none: read everything.
  const Index* Previous = nullptr;
  // The volume as the image holds it (free and excluded areas read as zero).
  diskimage::ReaderAt* Volume = nullptr;
  // Positions to read although the previous index covers them.
  const std::unordered_set<int64_t>* Changed = nullptr;
  std::string VolumeName{};
  int64_t VolumeSize = 0;
  int64_t CreatedUnix = 0;
  BuildProgress Progress{};
  // Threads that hash, encrypt and write chunks while the volume is read in
  // order; 0: the cores this process may run on, at most kMaxBuildWorkers.
  int Workers = 0;
};

inline constexpr int kMaxBuildWorkers = 4;

// The index (Item left empty for the caller) on success; on failure no
// index, the counters reached and the error. The run's new chunks are on
// disk under their final names before it returns (flushed while the run
// goes on, named together at its end, see ChunkBatch), so the caller may
// write the index at once. Chunks stored before a failure stay for a later
// run or for GC.
struct BuildResult {
  std::optional<Index> index;
  BuildStats stats;
  std::optional<Error> err;
};

// Reads the positions strictly in order. A volume that ends before its last
// position is an error (a truncated image is never reported as complete); the
// last position may be short.
BuildResult BuildIncremental(const Context& ctx, const Store& store, const BuildRequest& req);

// Whether every byte is 0.
bool allZero(std::string_view data);

}  // namespace corvid::imgstore
