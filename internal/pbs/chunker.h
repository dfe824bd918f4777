// Content-defined chunking of directory archives: a buzhash over the last 64
// bytes decides after each byte whether the current chunk ends there, so an
// insertion early in a stream moves only the cuts near it and later cuts
// fall on the same bytes as before. The table and the limits are fixed
// values: chunks must fall where earlier backups cut them, or nothing is
// reused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace corvid::pbs {

// The buzhash table of the casync/desync chunkers.
extern const uint32_t kBuzhashTable[256];

// One chunking run over one archive stream. The caller keeps the bytes of
// the current chunk; the chunker only says where chunks end.
class Chunker {
 public:
  // From an average chunk size of 4 MiB: minimum average/4, maximum
  // average*4, mask 2*average-1, break minimum mask-2.
  static constexpr uint64_t kChunkSizeMin = 1u << 20;
  static constexpr uint64_t kChunkSizeMax = 16u << 20;
  static constexpr uint32_t kBreakMask = 0x7fffff;
  static constexpr uint32_t kBreakMin = kBreakMask - 2;
  static constexpr size_t kWindowSize = 64;

  // Looks for the end of the current chunk in data. 0: no cut, all of data
  // belongs to the current chunk. n > 0: the chunk ends with data[n-1]; the
  // state is reset for the next chunk and data[n..] was not looked at (feed
  // it again). How the stream is split into calls does not change the cuts.
  size_t scan(std::string_view data);

  // The break test on the current state.
  bool shallBreak() const;

  uint64_t chunkSize() const { return chunk_size_; }

 private:
  // Puts the last 64 of n bytes, which follow the chunk's chunk_size_
  // bytes, into the window ring (the counters are the caller's).
  void remember(const unsigned char* p, size_t n);
  // The hash of the full window (it depends on nothing else).
  void rehash();
  void cut();

  uint32_t h_ = 0;
  // Whether h_ is the hash of the window; skipped bytes leave it stale.
  bool h_valid_ = true;
  uint64_t chunk_size_ = 0;
  // The last 64 bytes of the chunk: the byte at chunk offset o sits at o % 64.
  unsigned char window_[kWindowSize] = {};
};

}  // namespace corvid::pbs
