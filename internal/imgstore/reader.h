// Positioned reads over one stored image without reassembling it: the NTFS
// reader, listings and file extraction read images of the chunk store
// through an IndexReader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>

#include "base/error.h"
#include "diskimage/readerat.h"
#include "imgstore/store.h"

namespace corvid::imgstore {

// Chunks an IndexReader keeps (4 MiB each): enough for the NTFS reader's
// many small reads of nearby records to stay in memory.
inline constexpr size_t kReaderCacheChunks = 64;

// Reads the image of one index chunk by chunk, keeping the last chunks it
// fetched in a first-in-first-out cache (a hit does not move a chunk). Every
// byte inside the image size must come from the store: a chunk shorter than
// its part of the image, or a position inside the image that the index does
// not list, fails the read instead of reading as zeros. Positions with an
// empty digest are all-zero chunks and read as zeros without a fetch.
//
// No lock: one thread reads at a time.
class IndexReader : public diskimage::ReaderAt {
 public:
  IndexReader(Store store, Index index, size_t max_cache = kReaderCacheChunks);

  // The image size (the index's volume size; 0 for a negative one).
  int64_t Size() const;
  const Index& index() const { return idx_; }

  // Up to n bytes at off; fewer only at the end of the image (0 at or past
  // it, or for a negative offset). A chunk that cannot be read fails the
  // whole read with the store's error.
  Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override;

  // Chunks fetched from the store so far (cache misses of stored chunks).
  int64_t Fetches() const { return fetches_; }

 private:
  // The 4 MiB of position pos (its tail past the image may be anything).
  Result<const std::string*> chunk(int64_t pos);

  Store store_;
  Index idx_;
  size_t max_cache_;
  std::unordered_map<int64_t, std::string> cache_;
  std::deque<int64_t> order_;  // cached positions, oldest first
  std::string file_;           // stored form of the chunk being fetched
  std::string zeros_;          // one all-zero chunk, made when first needed
  int64_t fetches_ = 0;
};

}  // namespace corvid::imgstore
