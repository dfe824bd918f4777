// Random access to a fixed-index image of a reader session, for browsing
// the file system inside it: chunks are fetched on demand and the last few
// are kept.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "pbs/index.h"

namespace corvid::pbs {

class Client;

// A digest text of "0" characters only: a chunk of zeros that is never
// fetched.
bool isZeroDigestHex(std::string_view digest);

// Used by one task at a time; the client must outlive it.
class ImageReader {
 public:
  static constexpr size_t kDefaultMaxCache = 64;

  ImageReader(Client& c, FixedIndex idx, size_t max_cache = kDefaultMaxCache)
      : c_(&c), idx_(std::move(idx)), max_cache_(max_cache) {}

  int64_t Size() const { return idx_.Size; }
  const FixedIndex& index() const { return idx_; }

  // Up to n bytes at off; fewer only at the end of the image (0 at or past
  // it, or for a negative offset). A chunk that cannot be fetched, that is
  // shorter than its part of the image, or that the index does not list
  // although it lies within the image is an error, never zeros.
  Result<size_t> ReadAt(char* buf, size_t n, int64_t off);

  // The bytes of chunk position pos: always ChunkSize bytes (the part past
  // the image's end zero), cached first in, first out.
  Result<const std::string*> chunk(int64_t pos);

  size_t cachedCount() const { return cache_.size(); }
  bool cached(int64_t pos) const { return cache_.count(pos) != 0; }

 private:
  Client* c_;
  FixedIndex idx_;
  std::unordered_map<int64_t, std::string> cache_;
  std::deque<int64_t> order_;  // oldest first
  size_t max_cache_;
};

}  // namespace corvid::pbs
