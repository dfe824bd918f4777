/*
 * Turns a byte range of an image into copies out of whole decrypted chunks. ReadAt clips the range
 * to the image and walks it chunk by chunk; chunk() supplies each buffer from the cache, the
 * shared zeros or the store. The cache map and its order queue change together, so both list the
 * same positions.
 */
#include "imgstore/reader.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/format.h"

namespace corvid::imgstore {

Result<IndexReader> Store::OpenIndex(std::string_view name) const {
  CORVID_ASSIGN_OR_RETURN(Index index, ReadIndex(name));
  return IndexReader(*this, std::move(index));
}

// At least one slot: with 0, the first fetch would evict from an empty queue.
IndexReader::IndexReader(Store store, Index index, size_t max_cache)
    : store_(std::move(store)), idx_(std::move(index)), max_cache_(std::max<size_t>(max_cache, 1)) {}

int64_t IndexReader::Size() const { return std::max<int64_t>(idx_.VolumeSize, 0); }

Result<const std::string*> IndexReader::chunk(int64_t pos) {
  if (auto it = cache_.find(pos); it != cache_.end()) return &it->second;
  const int64_t size = Size();
  const int64_t listed = static_cast<int64_t>(idx_.Chunks.size());
  if (pos >= listed) {
    return Unexpected(Errorf("imgstore: Index nennt %d Blöcke, ein Abbild von %d Bytes braucht %d", listed, size,
                             NumChunks(size)));
  }
  const std::string& digest = idx_.Chunks[static_cast<size_t>(pos)];
  if (digest.empty()) {
    // All-zero positions share one buffer and take no place in the cache.
    if (zeros_.empty()) zeros_.assign(static_cast<size_t>(kChunkSize), '\0');
    return &zeros_;
  }
  // The evicted chunk's memory takes the new one, so a long read through
  // the image allocates nothing after the cache has filled.
  std::string buf;
  if (cache_.size() >= max_cache_) {
    auto oldest = cache_.find(order_.front());
    buf = std::move(oldest->second);
    cache_.erase(oldest);
    order_.pop_front();
  }
  // Counted before the outcome is known, so failed fetches count too.
  ++fetches_;
  if (auto got = store_.GetInto(digest, file_, buf); !got) return Unexpected(got.error());
  const int64_t want = std::min(kChunkSize, size - pos * kChunkSize);
  if (static_cast<int64_t>(buf.size()) < want) {
    return Unexpected(Errorf("imgstore: Block %d hat %d Bytes, das Abbild braucht dort %d", pos, buf.size(), want));
  }
  // Full length keeps ReadAt's data->size() - in from wrapping below zero.
  buf.resize(static_cast<size_t>(kChunkSize), '\0');
  // Recorded only after every check, so a failed position is tried again next time.
  order_.push_back(pos);
  return &(cache_[pos] = std::move(buf));
}

Result<size_t> IndexReader::ReadAt(char* buf, size_t n, int64_t off) {
  const int64_t size = Size();
  if (off < 0 || off >= size) return size_t{0};
  // Capping n at INT64_MAX first keeps the cast from turning negative.
  n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(std::min<size_t>(n, INT64_MAX)), size - off));
  size_t done = 0;
  while (done < n) {
    const int64_t at = off + static_cast<int64_t>(done);
    CORVID_ASSIGN_OR_RETURN(const std::string* data, chunk(at / kChunkSize));
    const size_t in = static_cast<size_t>(at % kChunkSize);
    // With 30 bytes wanted 10 before a chunk's end, the passes take 10, then 20.
    const size_t take = std::min(n - done, data->size() - in);
    std::memcpy(buf + done, data->data() + in, take);
    done += take;
  }
  return n;
}

}  // namespace corvid::imgstore
