#include "imgstore/build.h"

#include <atomic>
#include <cstring>
#include <filesystem>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "sys/files.h"
#include "testing/matchers.h"
#include "testing/noise.h"
#include "testing/tempdir.h"

namespace corvid::imgstore {
namespace {

using testkit::ErrorIs;
using testkit::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const std::string kKey(32, 'k');

// Volume bytes in memory that record which offsets were read, and can end
// early or fail at an offset.
class TestVolume : public diskimage::ReaderAt {
 public:
  explicit TestVolume(std::string data) : data_(std::move(data)) {}
  Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override {
    reads_.push_back(off);
    if (fail_at_ >= 0 && off == fail_at_) return Unexpected(Error("disk read error"));
    const int64_t end = std::min<int64_t>(static_cast<int64_t>(data_.size()), visible_);
    if (off >= end) return size_t{0};
    size_t take = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), end - off));
    std::memcpy(buf, data_.data() + off, take);
    return take;
  }
  std::string data_;
  std::vector<int64_t> reads_;
  int64_t fail_at_ = -1;
  int64_t visible_ = INT64_MAX;  // bytes the volume really gives
};

std::set<int64_t> positionsRead(const TestVolume& v) {
  std::set<int64_t> out;
  for (int64_t off : v.reads_) out.insert(off / kChunkSize);
  return out;
}

// Temporary files anywhere below dir.
std::vector<std::string> temporariesBelow(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().string().ends_with(".tmp")) out.push_back(it->path().string());
  }
  return out;
}

class BuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Store::New(dir_.path() + "/store", kKey);
    ASSERT_THAT(s, IsOk());
    store_.emplace(std::move(*s));
  }
  BuildResult build(TestVolume& vol, const Index* prev = nullptr, const std::unordered_set<int64_t>* changed = nullptr,
                    int workers = 0) {
    return BuildIncremental(Context::Background(), *store_,
                            BuildRequest{.Previous = prev,
                                         .Volume = &vol,
                                         .Changed = changed,
                                         .VolumeName = "C",
                                         .VolumeSize = static_cast<int64_t>(vol.data_.size()),
                                         .CreatedUnix = 1700000000,
                                         .Workers = workers});
  }
  std::string reassemble(const Index& idx) {
    StringWriter w;
    EXPECT_THAT(store_->Reassemble(Context::Background(), idx, w), IsOk());
    return w.str();
  }

  testkit::TempDir dir_;
  std::optional<Store> store_;
};

TEST_F(BuildTest, EmptyVolume) {
  TestVolume vol("");
  auto r = build(vol);
  ASSERT_FALSE(r.err) << r.err->message();
  ASSERT_TRUE(r.index);
  EXPECT_THAT(r.index->Chunks, IsEmpty());
  EXPECT_EQ(r.stats, BuildStats{});
  EXPECT_THAT(vol.reads_, IsEmpty());
}

TEST_F(BuildTest, FullReadStoresNonZeroPositionsOnceAndReassemblesTheVolume) {
  // Positions: random, zero, random, the first again, one byte.
  std::string a = testkit::Noise(kChunkSize, 1);
  std::string data = a + std::string(kChunkSize, '\0') + testkit::Noise(kChunkSize, 2) + a + "z";
  TestVolume vol(data);
  std::vector<std::pair<int64_t, int64_t>> progress;
  auto r = BuildIncremental(Context::Background(), *store_,
                            BuildRequest{.Volume = &vol,
                                         .VolumeName = "D",
                                         .VolumeSize = static_cast<int64_t>(data.size()),
                                         .CreatedUnix = 42,
                                         .Progress = [&](int64_t i, int64_t n) { progress.emplace_back(i, n); }});
  ASSERT_FALSE(r.err) << r.err->message();
  ASSERT_TRUE(r.index);
  EXPECT_EQ(r.stats, (BuildStats{.Positions = 5, .Zero = 1, .Read = 5, .New = 3, .Reused = 0}));
  const Index& idx = *r.index;
  EXPECT_EQ(idx.Version, 1);
  EXPECT_EQ(idx.Item, "");
  EXPECT_EQ(idx.Volume, "D");
  EXPECT_EQ(idx.CreatedUnix, 42);
  EXPECT_EQ(idx.VolumeSize, static_cast<int64_t>(data.size()));
  EXPECT_EQ(idx.ChunkSize, kChunkSize);
  ASSERT_EQ(idx.Chunks.size(), 5u);
  EXPECT_EQ(idx.Chunks[0], Digest(a));
  EXPECT_EQ(idx.Chunks[1], "");
  EXPECT_EQ(idx.Chunks[3], Digest(a));
  EXPECT_EQ(idx.Chunks[4], Digest("z"));
  EXPECT_EQ(progress, (std::vector<std::pair<int64_t, int64_t>>{{0, 5}, {1, 5}, {2, 5}, {3, 5}, {4, 5}}));
  // Every chunk is in place when the run returns, ready for its index.
  EXPECT_THAT(temporariesBelow(dir_.path()), IsEmpty());
  EXPECT_EQ(reassemble(idx), data);

  // The same volume again, one worker: the same index, nothing new.
  auto again = build(vol, nullptr, nullptr, 1);
  ASSERT_TRUE(again.index);
  EXPECT_EQ(again.index->Chunks, idx.Chunks);
  EXPECT_EQ(again.stats.New, 0);
}

TEST_F(BuildTest, LastPositionOfOneByte) {
  std::string data = testkit::Noise(kChunkSize + 1, 3);
  TestVolume vol(data);
  auto r = build(vol);
  ASSERT_TRUE(r.index);
  EXPECT_EQ(r.stats.Positions, 2);
  EXPECT_EQ(r.stats.Read, 2);
  EXPECT_EQ(r.index->Chunks[1], Digest(data.substr(kChunkSize)));
  EXPECT_EQ(reassemble(*r.index), data);
}

TEST_F(BuildTest, UnchangedPositionsComeFromThePreviousIndexUnread) {
  std::string data;
  for (int i = 0; i < 12; ++i) data += testkit::Noise(kChunkSize, 100 + i);
  Index prev;
  for (int i = 0; i < 10; ++i) prev.Chunks.push_back(Digest(data.substr(i * kChunkSize, kChunkSize)));
  TestVolume vol(data);
  std::unordered_set<int64_t> none;
  auto r = build(vol, &prev, &none);
  ASSERT_TRUE(r.index) << r.err->message();
  EXPECT_EQ(r.stats.Reused, 10);
  EXPECT_EQ(r.stats.Read, 2);
  EXPECT_EQ(positionsRead(vol), (std::set<int64_t>{10, 11}));

  // Changed positions are read again although the previous index has them.
  TestVolume vol2(data);
  std::unordered_set<int64_t> changed{3, 7};
  auto r2 = build(vol2, &prev, &changed);
  ASSERT_TRUE(r2.index);
  EXPECT_EQ(positionsRead(vol2), (std::set<int64_t>{3, 7, 10, 11}));
  EXPECT_EQ(r2.stats.Reused, 8);
}

TEST_F(BuildTest, CancelledBeforeTheFirstPosition) {
  TestVolume vol(testkit::Noise(3 * kChunkSize, 4));
  auto cc = WithCancel(Context::Background());
  cc.cancel();
  auto r = BuildIncremental(cc.ctx, *store_,
                            BuildRequest{.Volume = &vol, .VolumeName = "C", .VolumeSize = 3 * kChunkSize});
  EXPECT_FALSE(r.index);
  EXPECT_THAT(r.err, ErrorIs(ErrCancelled));
  EXPECT_EQ(r.stats, BuildStats{.Positions = 3});
  EXPECT_THAT(vol.reads_, IsEmpty());
}

TEST_F(BuildTest, AVolumeThatEndsEarlyIsNeverReportedComplete) {
  std::string data = testkit::Noise(3 * kChunkSize, 5);
  for (int workers : {1, 3}) {
    SCOPED_TRACE(workers);
    // The source ends inside position 1 of 3.
    TestVolume vol(data);
    vol.visible_ = kChunkSize + 100;
    auto r = build(vol, nullptr, nullptr, workers);
    EXPECT_FALSE(r.index);
    ASSERT_TRUE(r.err);
    EXPECT_THAT(r.err->message(), HasSubstr("Volume endet bei Byte 4194404"));
  }
  // A last position that comes up short is kept as far as it goes and reads
  // back padded to the volume size.
  TestVolume vol(data);
  vol.visible_ = 2 * kChunkSize + 10;
  auto r = build(vol);
  ASSERT_TRUE(r.index) << r.err->message();
  EXPECT_EQ(reassemble(*r.index), data.substr(0, 2 * kChunkSize + 10) + std::string(kChunkSize - 10, '\0'));
}

TEST_F(BuildTest, ReadAndStoreErrorsEndTheRunWithoutIndex) {
  std::string data = testkit::Noise(4 * kChunkSize, 6);
  TestVolume vol(data);
  vol.fail_at_ = 2 * kChunkSize;
  auto r = build(vol);
  EXPECT_FALSE(r.index);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), "disk read error");
  EXPECT_EQ(r.stats.Read, 2);
  // The chunks stored before the failure stay, whole and under their names,
  // for a later run.
  EXPECT_EQ(r.stats.New, 2);
  EXPECT_TRUE(store_->Has(Digest(data.substr(0, kChunkSize))));
  EXPECT_TRUE(store_->Has(Digest(data.substr(kChunkSize, kChunkSize))));
  EXPECT_THAT(temporariesBelow(dir_.path()), IsEmpty());

  // A chunk folder that cannot be made (a file in its place).
  std::string third = data.substr(3 * kChunkSize);
  std::string sub = dir_.path() + "/store/chunks/" + Digest(third).substr(0, 2);
  ASSERT_THAT(sys::WriteFile(sub, "in the way"), IsOk());
  TestVolume vol2(data);
  auto r2 = build(vol2, nullptr, nullptr, 2);
  EXPECT_FALSE(r2.index);
  EXPECT_TRUE(r2.err);
}

TEST_F(BuildTest, WorkersGiveTheSameIndexAsOneThread) {
  std::string data;
  for (int i = 0; i < 9; ++i) data += i % 3 == 1 ? std::string(kChunkSize, '\0') : testkit::Noise(kChunkSize, 200 + i);
  data += testkit::Noise(1234, 999);
  TestVolume one(data);
  auto serial = build(one, nullptr, nullptr, 1);
  auto other = Store::New(dir_.path() + "/store2", kKey);
  ASSERT_THAT(other, IsOk());
  TestVolume many(data);
  auto parallel = BuildIncremental(Context::Background(), *other,
                                   BuildRequest{.Volume = &many,
                                                .VolumeName = "C",
                                                .VolumeSize = static_cast<int64_t>(data.size()),
                                                .CreatedUnix = 1700000000,
                                                .Workers = 4});
  ASSERT_TRUE(serial.index);
  ASSERT_TRUE(parallel.index);
  EXPECT_EQ(*serial.index, *parallel.index);
  EXPECT_EQ(serial.stats, parallel.stats);
  EXPECT_EQ(many.reads_, one.reads_);  // strictly in position order
}

TEST(AllZeroTest, Cases) {
  EXPECT_TRUE(allZero(""));
  EXPECT_TRUE(allZero(std::string(10, '\0')));
  EXPECT_FALSE(allZero("\x01"));
  std::string s(100, '\0');
  s[99] = 1;
  EXPECT_FALSE(allZero(s));
  EXPECT_EQ(NumChunks(0), 0);
  EXPECT_EQ(NumChunks(-5), 0);
  EXPECT_EQ(NumChunks(1), 1);
  EXPECT_EQ(NumChunks(kChunkSize), 1);
  EXPECT_EQ(NumChunks(kChunkSize + 1), 2);
}

}  // namespace
}  // namespace corvid::imgstore
