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

// Streams of random shape (noise, zero runs, text-like bytes, repeats of
// earlier stretches; from below the minimum chunk size to several maximum
// ones) fed in pieces of random sizes, some of them exactly the window, the
// optimised scan's block or one byte off: the cuts are those of the plain
// byte-at-a-time scan for every seed.
TEST(Chunker, CutsEqualThePlainScanOverRandomStreamsAndPieces) {
  const std::vector<size_t> edges = {1, 63, 64, 65, 4095, 4096, 4097, 16383, 16384, 16385, (1u << 20) - 65,
                                     (1u << 20) - 64, (1u << 20) - 1, 1u << 20, (1u << 20) + 1};
  for (uint64_t seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    std::string s;
    const size_t target = size_t{1} + rng() % (seed % 6 == 0 ? (40u << 20) : (6u << 20));
    while (s.size() < target) {
      const size_t len = std::min<size_t>(target - s.size(), 1 + rng() % (3u << 20));
      switch (rng() % 5) {
        case 0:
        case 1:
          s += testkit::Noise(len, rng());
          break;
        case 2:
          s.append(len, static_cast<char>(rng() % 3 == 0 ? 0 : rng()));
          break;
        case 3: {
          // Few distinct bytes: the hash's low bits repeat more often.
          std::string t = testkit::Noise(len, rng());
          for (char& c : t) c = "ab \n"[static_cast<unsigned char>(c) % 4];
          s += t;
          break;
        }
        default:
          if (!s.empty()) {
            const size_t from = rng() % s.size();
            s += s.substr(from, std::min(len, s.size() - from));
          }
      }
    }
    const std::vector<uint64_t> want = cuts<ReferenceChunker>(s, [&] { return s.size(); });
    EXPECT_EQ(cutsWhole(s), want);
    EXPECT_EQ(cuts<Chunker>(s, [&] { return rng() % 2 == 0 ? edges[rng() % edges.size()] : 1 + rng() % (600u << 10); }),
              want);
  }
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

TEST(Chunker, AWindowThatPassesTheTestCutsFromTheMinimumSizeOn) {
  // 64 bytes whose hash passes the break test: those before a cut that the
  // hash made.
  const std::string noise = testkit::Noise(8 << 20, 9);
  const std::vector<uint64_t> natural = cuts<ReferenceChunker>(noise, [&] { return noise.size(); });
  ASSERT_FALSE(natural.empty());
  ASSERT_LT(natural[0], 16u << 20);
  const std::string trigger = noise.substr(natural[0] - 64, 64);
  const size_t min = 1 << 20;
  // Completed exactly at the minimum size, twice in a row: a cut there both
  // times. One byte short of it: no cut there.
  const std::string at_min = testkit::Noise(min - 64, 10) + trigger + testkit::Noise(min - 64, 11) + trigger +
                             testkit::Noise(3 << 20, 12);
  const std::string short_of_min = testkit::Noise(min - 65, 10) + trigger + testkit::Noise(3 << 20, 12);
  // One passing window inside the first megabyte, none in the 4 KiB after
  // it, then one every 3000 bytes: the first of those is the cut, also when
  // the scan meets later ones in lanes of the same block.
  std::string dense = testkit::Noise(min - 3064, 14) + trigger + testkit::Noise(7500, 15);
  const size_t first_after_min = dense.size() + 64;
  while (dense.size() < min + 40000) dense += trigger + testkit::Noise(2936, dense.size());
  dense += testkit::Noise(2 << 20, 16);
  for (const std::string* s : std::vector<const std::string*>{&at_min, &short_of_min, &dense}) {
    const std::vector<uint64_t> want = cuts<ReferenceChunker>(*s, [&] { return s->size(); });
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(cutsWhole(*s), want);
    std::mt19937 rng(13);
    EXPECT_EQ(cuts<Chunker>(*s, [&] { return size_t{1} + rng() % 100000; }), want);
  }
  const std::vector<uint64_t> got = cutsWhole(at_min);
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0], min);
  EXPECT_EQ(got[1], 2 * min);
  EXPECT_NE(cutsWhole(short_of_min)[0], min - 1);
  EXPECT_EQ(cutsWhole(dense)[0], first_after_min);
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
