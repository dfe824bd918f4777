// The content-defined chunker: the fixed table, cuts equal to those of a
// literal byte-at-a-time transcription of the rolling hash whatever the
// piece sizes, and the stream shapes whose cuts are known in advance.
#include "pbs/chunker.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "testing/noise.h"

namespace corvid::pbs {
namespace {

// The algorithm exactly as written down: window filling without a break
// test, then one roll and one test per byte.
class ReferenceChunker {
 public:
  size_t scan(std::string_view data) {
    size_t pos = 0;
    if (window_size_ < 64) {
      const size_t n = std::min<size_t>(64 - window_size_, data.size());
      for (size_t i = 0; i < n; ++i) {
        const auto b = static_cast<unsigned char>(data[pos]);
        window_[window_size_] = b;
        h_ = rotl(h_) ^ kBuzhashTable[b];
        ++window_size_;
        ++pos;
      }
      chunk_size_ += n;
      if (window_size_ < 64) return 0;
    }
    size_t idx = chunk_size_ % 64;
    while (pos < data.size()) {
      const auto enter = static_cast<unsigned char>(data[pos]);
      const unsigned char leave = window_[idx];
      h_ = rotl(h_) ^ kBuzhashTable[leave] ^ kBuzhashTable[enter];
      ++chunk_size_;
      ++pos;
      window_[idx] = enter;
      if (shallBreak()) {
        h_ = 0;
        chunk_size_ = 0;
        window_size_ = 0;
        return pos;
      }
      idx = chunk_size_ % 64;
    }
    return 0;
  }

 private:
  static uint32_t rotl(uint32_t x) { return (x << 1) | (x >> 31); }
  bool shallBreak() const {
    if (chunk_size_ >= (16u << 20)) return true;
    if (chunk_size_ < (1u << 20)) return false;
    return (h_ & 0x7fffffu) >= 0x7ffffdu;
  }
  uint32_t h_ = 0;
  uint64_t window_size_ = 0, chunk_size_ = 0;
  unsigned char window_[64] = {};
};

// Cut positions (stream offsets just after each chunk) when the stream is fed
// in the pieces that next_size picks.
template <class C, class Sizes>
std::vector<uint64_t> cuts(const std::string& stream, Sizes next_size) {
  C c;
  std::vector<uint64_t> out;
  size_t at = 0;
  while (at < stream.size()) {
    std::string_view piece = std::string_view(stream).substr(at, std::min(next_size(), stream.size() - at));
    at += piece.size();
    const uint64_t piece_start = at - piece.size();
    size_t used = 0;
    while (used < piece.size()) {
      const size_t n = c.scan(piece.substr(used));
      if (n == 0) break;
      used += n;
      out.push_back(piece_start + used);
    }
  }
  return out;
}

std::vector<uint64_t> cutsWhole(const std::string& s) {
  return cuts<Chunker>(s, [&] { return s.size(); });
}

TEST(Chunker, TableIsTheCasyncTable) {
  EXPECT_EQ(kBuzhashTable[0], 0x458be752u);
  EXPECT_EQ(kBuzhashTable[1], 0xc10748ccu);
  EXPECT_EQ(kBuzhashTable[2], 0xfbbcdbb8u);
  EXPECT_EQ(kBuzhashTable[3], 0x6ded5b68u);
  EXPECT_EQ(kBuzhashTable[255], 0xd95ddf11u);
}

TEST(Chunker, CutsEqualTheByteAtATimeAlgorithmForEveryPieceSize) {
  // Random data cuts by the hash; a zero run in the middle reaches the
  // 16 MiB limit; and a stretch that repeats the start shows the cuts
  // falling on the same content again.
  std::string s = testkit::Noise(6 << 20, 1);
  s += std::string(17 << 20, '\0');
  s += s.substr(0, 4 << 20);
  const std::vector<uint64_t> want = cuts<ReferenceChunker>(s, [&] { return s.size(); });
  ASSERT_GE(want.size(), 4u);
  EXPECT_EQ(cutsWhole(s), want);
  EXPECT_EQ(cuts<Chunker>(s, [] { return size_t{64}; }), want);
  std::mt19937 rng(7);
  EXPECT_EQ(cuts<Chunker>(s, [&] { return size_t{1} + rng() % 300000; }), want);
  std::mt19937 small(8);
  EXPECT_EQ(cuts<Chunker>(s, [&] { return size_t{1} + small() % 130; }), want);
  // Single bytes over a stretch that holds a cut by the hash.
  const std::string head = s.substr(0, 3 << 20);
  const std::vector<uint64_t> head_want = cuts<ReferenceChunker>(head, [&] { return head.size(); });
  ASSERT_GE(head_want.size(), 1u);
  EXPECT_EQ(cuts<Chunker>(head, [] { return size_t{1}; }), head_want);
}

TEST(Chunker, StreamShapes) {
  // Below 1 MiB nothing is ever cut.
  EXPECT_TRUE(cutsWhole(testkit::Noise((1 << 20) - 1, 3)).empty());
  // Zeros never pass the break test: cut every 16 MiB exactly.
  EXPECT_EQ(cutsWhole(std::string((32 << 20) + 5, '\0')), (std::vector<uint64_t>{16 << 20, 32 << 20}));
  // Two identical halves, the first ending at a cut: the second half is cut
  // at the same relative positions.
  const std::string noise = testkit::Noise(8 << 20, 4);
  const std::vector<uint64_t> first = cutsWhole(noise);
  ASSERT_GE(first.size(), 2u);
  const std::string half = noise.substr(0, first.back());
  std::vector<uint64_t> want;
  for (uint64_t c : first) want.push_back(c);
  for (uint64_t c : first) want.push_back(half.size() + c);
  EXPECT_EQ(cutsWhole(half + half), want);
}

TEST(Chunker, AnInsertionMovesOnlyTheCutsNearIt) {
  const std::string s = testkit::Noise(14 << 20, 5);
  std::string changed = s;
  changed.insert(100, 1, 'x');
  const std::vector<uint64_t> before = cutsWhole(s);
  const std::vector<uint64_t> after = cutsWhole(changed);
  ASSERT_GE(before.size(), 3u);
  // Every cut after the first one still falls on the same byte.
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 1; i < before.size(); ++i) EXPECT_EQ(after[i], before[i] + 1) << i;
}

TEST(Chunker, EmptyScanChangesNothing) {
  Chunker c;
  EXPECT_EQ(c.scan({}), 0u);
  EXPECT_EQ(c.chunkSize(), 0u);
  EXPECT_FALSE(c.shallBreak());
  const std::string s = testkit::Noise(3 << 20, 6);
  EXPECT_EQ(c.scan(s.substr(0, 1000)), 0u);
  EXPECT_EQ(c.scan({}), 0u);
  EXPECT_EQ(c.chunkSize(), 1000u);
  Chunker whole;
  size_t at = 1000, first = 0;
  while (first == 0 && at < s.size()) {
    first = c.scan(std::string_view(s).substr(at, 4096));
    if (first == 0) at += 4096;
  }
  EXPECT_EQ(at + first, whole.scan(s));
}

}  // namespace
}  // namespace corvid::pbs
