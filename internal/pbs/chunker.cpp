// The rolling hash: h = rotl(h, 1) ^ T[leave] ^ T[enter]. The leaving byte's
// entry needs no rotation, since it was rotated 64 times (a no-op for 32
// bits) while in the window. So once the window is full the hash is a
// function of the last 64 bytes alone, which lets the first megabyte of
// every chunk (where the break test cannot hold) go by without hashing: its
// last 64 bytes are kept and the hash is computed from them when it matters.
#include "pbs/chunker.h"

#include <algorithm>
#include <cstring>

namespace corvid::pbs {

namespace {

inline uint32_t rotl1(uint32_t x) { return (x << 1) | (x >> 31); }
inline uint32_t rotl2(uint32_t x) { return (x << 2) | (x >> 30); }

// The hash of the 64 bytes at w, oldest first.
inline uint32_t windowHash(const unsigned char* w) {
  uint32_t h = 0;
  for (size_t i = 0; i < Chunker::kWindowSize; ++i) h = rotl1(h) ^ kBuzhashTable[w[i]];
  return h;
}

}  // namespace

bool Chunker::shallBreak() const {
  if (chunk_size_ >= kChunkSizeMax) return true;
  if (chunk_size_ < kChunkSizeMin) return false;
  return (h_ & kBreakMask) >= kBreakMin;
}

void Chunker::cut() {
  h_ = 0;
  h_valid_ = true;
  chunk_size_ = 0;
}

void Chunker::remember(const unsigned char* p, size_t n) {
  const size_t keep = std::min(n, kWindowSize);
  const unsigned char* src = p + (n - keep);
  const size_t slot = (chunk_size_ + (n - keep)) % kWindowSize;
  const size_t first = std::min(keep, kWindowSize - slot);
  std::memcpy(window_ + slot, src, first);
  std::memcpy(window_, src + first, keep - first);
}

void Chunker::rehash() {
  // The oldest byte of the window sits in the slot of the next byte.
  const size_t oldest = chunk_size_ % kWindowSize;
  uint32_t h = 0;
  for (size_t age = 0; age < kWindowSize; ++age) {
    h = rotl1(h) ^ kBuzhashTable[window_[(oldest + age) % kWindowSize]];
  }
  h_ = h;
  h_valid_ = true;
}

size_t Chunker::scan(std::string_view data) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const size_t n = data.size();
  if (n == 0) return 0;
  size_t pos = 0;

  // No byte before the one that makes the chunk kChunkSizeMin long can end
  // it (the first 64 fill the window, the rest fail the size test): keep
  // their last 64 and move on.
  if (chunk_size_ + 1 < kChunkSizeMin) {
    const size_t quiet = static_cast<size_t>(std::min<uint64_t>(n, kChunkSizeMin - 1 - chunk_size_));
    remember(p, quiet);
    chunk_size_ += quiet;
    h_valid_ = false;
    pos = quiet;
    if (pos == n) return 0;
  }
  if (!h_valid_) rehash();

  // From here every byte is tested, and the chunk ends at kChunkSizeMax
  // bytes at the latest.
  const size_t start = pos;
  const size_t stop = start + static_cast<size_t>(std::min<uint64_t>(n - start, kChunkSizeMax - chunk_size_));
  uint32_t h = h_;
  // The leaving byte comes from the ring until the piece itself holds the
  // 64 bytes before the entering one.
  size_t slot = chunk_size_ % kWindowSize;
  const size_t ring_end = std::min(stop, start + kWindowSize);
  for (; pos < ring_end; ++pos) {
    h = rotl1(h) ^ kBuzhashTable[window_[slot]] ^ kBuzhashTable[p[pos]];
    window_[slot] = p[pos];
    slot = (slot + 1) % kWindowSize;
    if ((h & kBreakMask) >= kBreakMin) {
      cut();
      return pos + 1;
    }
  }
  // Four lanes at once over blocks of 4 x kLane bytes: the hash at any
  // byte is a function of the 64 bytes before it, so each lane starts from
  // the hash of the window before its first byte and the lanes run side by
  // side as independent chains. The first break of the lowest lane that
  // has one is the cut; a lane that breaks early only wastes the rest of
  // its block.
  constexpr size_t kLane = 4096;
  while (stop - pos >= 4 * kLane) {
    const unsigned char* q = p + pos;
    const unsigned char* gone = q - kWindowSize;  // the byte that leaves as q[i] enters
    uint32_t h0 = h;
    uint32_t h1 = windowHash(q + kLane - kWindowSize);
    uint32_t h2 = windowHash(q + 2 * kLane - kWindowSize);
    uint32_t h3 = windowHash(q + 3 * kLane - kWindowSize);
    constexpr size_t kNone = ~size_t{0};
    size_t hit[4] = {kNone, kNone, kNone, kNone};
    for (size_t i = 0; i < kLane; ++i) {
      h0 = rotl1(h0) ^ kBuzhashTable[gone[i]] ^ kBuzhashTable[q[i]];
      h1 = rotl1(h1) ^ kBuzhashTable[gone[kLane + i]] ^ kBuzhashTable[q[kLane + i]];
      h2 = rotl1(h2) ^ kBuzhashTable[gone[2 * kLane + i]] ^ kBuzhashTable[q[2 * kLane + i]];
      h3 = rotl1(h3) ^ kBuzhashTable[gone[3 * kLane + i]] ^ kBuzhashTable[q[3 * kLane + i]];
      const bool b0 = (h0 & kBreakMask) >= kBreakMin;
      const bool b1 = (h1 & kBreakMask) >= kBreakMin;
      const bool b2 = (h2 & kBreakMask) >= kBreakMin;
      const bool b3 = (h3 & kBreakMask) >= kBreakMin;
      if (__builtin_expect(b0 | b1 | b2 | b3, 0)) {
        if (b0) {
          cut();
          return pos + i + 1;
        }
        if (b1 && hit[1] == kNone) hit[1] = i;
        if (b2 && hit[2] == kNone) hit[2] = i;
        if (b3 && hit[3] == kNone) hit[3] = i;
      }
    }
    for (size_t k = 1; k < 4; ++k) {
      if (hit[k] != kNone) {
        cut();
        return pos + k * kLane + hit[k] + 1;
      }
    }
    h = h3;
    pos += 4 * kLane;
  }
  // Two bytes per step: h two bytes on is rotl(h, 2) ^ (rotl(x1, 1) ^ x2),
  // where x1 and x2 do not depend on h. That halves the chain of dependent
  // operations that bounds the loop; the hash after the first byte is
  // worked out beside the chain for its break test.
  for (; pos + 2 <= stop; pos += 2) {
    const uint32_t x1 = kBuzhashTable[p[pos - kWindowSize]] ^ kBuzhashTable[p[pos]];
    const uint32_t x2 = kBuzhashTable[p[pos + 1 - kWindowSize]] ^ kBuzhashTable[p[pos + 1]];
    const uint32_t h1 = rotl1(h) ^ x1;
    h = rotl2(h) ^ (rotl1(x1) ^ x2);
    if ((h1 & kBreakMask) >= kBreakMin) {
      cut();
      return pos + 1;
    }
    if ((h & kBreakMask) >= kBreakMin) {
      cut();
      return pos + 2;
    }
  }
  for (; pos < stop; ++pos) {
    h = rotl1(h) ^ kBuzhashTable[p[pos - kWindowSize]] ^ kBuzhashTable[p[pos]];
    if ((h & kBreakMask) >= kBreakMin) {
      cut();
      return pos + 1;
    }
  }
  // The ring got only the first 64 bytes of this stretch; give it the last.
  if (pos - start > kWindowSize) remember(p + start, pos - start);
  chunk_size_ += pos - start;
  h_ = h;
  if (chunk_size_ >= kChunkSizeMax) {
    cut();
    return pos;
  }
  return 0;
}

}  // namespace corvid::pbs
