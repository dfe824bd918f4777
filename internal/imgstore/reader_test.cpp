#include "imgstore/reader.h"

#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/io.h"
#include "sys/files.h"
#include "testing/matchers.h"
#include "testing/noise.h"
#include "testing/tempdir.h"

namespace corvid::imgstore {
namespace {

using testkit::ErrorMessageIs;
using testkit::IsOk;
using ::testing::HasSubstr;

const std::string kReaderKey(32, 'r');

class IndexReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Store::New(dir_.path() + "/store", kReaderKey);
    ASSERT_THAT(s, IsOk());
    store_.emplace(std::move(*s));
  }

  // Stores data (empty: an all-zero position) and gives the index entry.
  std::string put(const std::string& data) {
    if (data.empty()) return "";
    auto r = store_->Put(data);
    EXPECT_THAT(r, IsOk());
    return r ? r->digest : "";
  }

  IndexReader reader(int64_t size, std::vector<std::string> chunks) {
    Index idx;
    idx.VolumeSize = size;
    idx.Chunks = std::move(chunks);
    EXPECT_THAT(store_->WriteIndex("img", idx), IsOk());
    auto r = store_->OpenIndex("img");
    EXPECT_THAT(r, IsOk());
    return std::move(*r);
  }

  testkit::TempDir dir_;
  std::optional<Store> store_;
};

TEST_F(IndexReaderTest, EqualsTheReassembledImageAtRandomOffsets) {
  // Seven positions and a partial one; position 3 is all zeros and position 6
  // repeats position 1's chunk.
  const int64_t size = 7 * kChunkSize + 123457;
  std::string image = testkit::Noise(static_cast<size_t>(size), 7);
  std::fill_n(image.begin() + 3 * kChunkSize, kChunkSize, '\0');
  std::copy_n(image.begin() + kChunkSize, kChunkSize, image.begin() + 6 * kChunkSize);
  std::vector<std::string> chunks;
  for (int64_t p = 0; p < NumChunks(size); ++p) {
    chunks.push_back(p == 3 ? "" : put(image.substr(p * kChunkSize, kChunkSize)));
  }
  IndexReader r = reader(size, chunks);
  EXPECT_EQ(r.Size(), size);

  StringWriter whole;
  ASSERT_THAT(store_->Reassemble(Context::Background(), r.index(), whole), IsOk());
  const std::string reassembled = whole.str();
  ASSERT_EQ(reassembled, image);

  std::mt19937_64 rng(42);
  std::string buf;
  for (int i = 0; i < 1000; ++i) {
    // Offsets near the end and lengths past a chunk boundary come up often.
    int64_t off = static_cast<int64_t>(rng() % static_cast<uint64_t>(size + kChunkSize / 4)) - kChunkSize / 8;
    size_t len = static_cast<size_t>(rng() % (i % 10 == 0 ? 2 * kChunkSize : 70000));
    buf.assign(len, '\x55');
    auto got = r.ReadAt(buf.data(), len, off);
    ASSERT_THAT(got, IsOk()) << "offset " << off;
    size_t want = (off < 0 || off >= size) ? 0 : std::min<size_t>(len, static_cast<size_t>(size - off));
    ASSERT_EQ(*got, want) << "offset " << off << " length " << len;
    if (want == 0) continue;
    ASSERT_TRUE(buf.compare(0, want, reassembled, static_cast<size_t>(off), want) == 0)
        << "offset " << off << " length " << len;
  }
  // Seven distinct positions are stored; each was fetched once.
  EXPECT_EQ(r.Fetches(), 7);
}

TEST_F(IndexReaderTest, ReadsAtAndAcrossTheEnd) {
  const int64_t size = kChunkSize + 1000;
  std::string image = testkit::Noise(static_cast<size_t>(size), 3);
  IndexReader r = reader(size, {put(image.substr(0, kChunkSize)), put(image.substr(kChunkSize))});
  char buf[4096];
  for (int64_t off : {size, size + 1, size + kChunkSize, int64_t{-1}}) {
    auto got = r.ReadAt(buf, sizeof buf, off);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(*got, 0u) << off;
  }
  auto got = r.ReadAt(buf, sizeof buf, size - 10);
  ASSERT_THAT(got, IsOk());
  ASSERT_EQ(*got, 10u);
  EXPECT_EQ(std::string(buf, 10), image.substr(static_cast<size_t>(size - 10)));
  EXPECT_EQ(r.Size(), size);
}

TEST_F(IndexReaderTest, EmptyDigestsReadAsZerosWithoutTheStore) {
  IndexReader r = reader(2 * kChunkSize, {"", ""});
  // No chunk file exists at all: a fetch would fail.
  std::string buf(kChunkSize + 10, 'x');
  auto got = r.ReadAt(buf.data(), buf.size(), kChunkSize / 2);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(*got, buf.size());
  EXPECT_EQ(buf, std::string(buf.size(), '\0'));
  EXPECT_EQ(r.Fetches(), 0);
}

// Inside the image every byte must come from a stored chunk; zeros there
// would hide a damaged or cut index as a silently different image.
TEST_F(IndexReaderTest, MissingBytesInsideTheImageAreErrors) {
  const std::string full = testkit::Noise(kChunkSize, 5);
  const std::string shorter = testkit::Noise(kChunkSize - 4096, 6);
  struct Case {
    const char* name;
    int64_t size;
    std::vector<std::string> chunks;
    int64_t off;
    std::string error;  // empty: the read succeeds
  };
  const std::vector<Case> cases = {
      {"past the digest list", 3 * kChunkSize, {"", put(full)}, 2 * kChunkSize + 5,
       "imgstore: Index nennt 2 Blöcke, ein Abbild von 12582912 Bytes braucht 3"},
      {"a read running past the digest list", 2 * kChunkSize + 100, {put(full), put(full)}, 2 * kChunkSize - 10,
       "imgstore: Index nennt 2 Blöcke, ein Abbild von 8388708 Bytes braucht 3"},
      {"a short chunk inside the image", 2 * kChunkSize, {put(shorter), put(full)}, 0,
       "imgstore: Block 0 hat 4190208 Bytes, das Abbild braucht dort 4194304"},
      {"a short last chunk inside the image", kChunkSize + kChunkSize - 100, {put(full), put(shorter)},
       kChunkSize + 4,
       "imgstore: Block 1 hat 4190208 Bytes, das Abbild braucht dort 4194204"},
      {"a short last chunk that covers the image", kChunkSize + 1000, {put(full), put(shorter)}, kChunkSize, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IndexReader r = reader(c.size, c.chunks);
    char buf[64];
    auto got = r.ReadAt(buf, sizeof buf, c.off);
    if (c.error.empty()) {
      ASSERT_THAT(got, IsOk());
      EXPECT_EQ(std::string(buf, sizeof buf), shorter.substr(0, sizeof buf));
    } else {
      EXPECT_THAT(got, ErrorMessageIs(c.error));
    }
  }
}

TEST_F(IndexReaderTest, StoreFailuresEndTheReadAndCacheNothing) {
  const std::string data = testkit::Noise(kChunkSize, 9);
  const std::string digest = put(data);
  IndexReader r = reader(kChunkSize, {digest});
  ASSERT_THAT(sys::WriteFile(*store_->chunkPath(digest), "short", 0644), IsOk());
  char buf[16];
  EXPECT_THAT(r.ReadAt(buf, sizeof buf, 0), ErrorMessageIs("imgstore: chunk " + digest + " truncated"));
  // Mended, the chunk is fetched again rather than served from a cache.
  ASSERT_THAT(sys::RemoveAll(*store_->chunkPath(digest)), IsOk());
  ASSERT_THAT(store_->Put(data), IsOk());
  auto got = r.ReadAt(buf, sizeof buf, 0);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(std::string(buf, sizeof buf), data.substr(0, sizeof buf));
  EXPECT_EQ(r.Fetches(), 2);
}

TEST_F(IndexReaderTest, KeepsSixtyFourChunksFirstInFirstOut) {
  // 65 positions of one stored chunk: the cache holds positions, not digests.
  const std::string data = testkit::Noise(kChunkSize, 11);
  const std::string digest = put(data);
  IndexReader r = reader(65 * kChunkSize, std::vector<std::string>(65, digest));
  char b;
  auto read = [&](int64_t pos) {
    auto got = r.ReadAt(&b, 1, pos * kChunkSize + 17);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(b, data[17]);
  };
  for (int64_t p = 0; p < 64; ++p) read(p);
  EXPECT_EQ(r.Fetches(), 64);
  read(0);
  read(63);
  EXPECT_EQ(r.Fetches(), 64);  // all 64 still held
  read(64);
  EXPECT_EQ(r.Fetches(), 65);
  read(0);  // the oldest went when the 65th came in
  EXPECT_EQ(r.Fetches(), 66);
  // Reading position 2 again does not refresh it: position 1 goes for 0's
  // place, then 2 goes for 1's.
  read(2);
  EXPECT_EQ(r.Fetches(), 66);
  read(1);
  EXPECT_EQ(r.Fetches(), 67);
  read(2);
  EXPECT_EQ(r.Fetches(), 68);
}

TEST_F(IndexReaderTest, OpenIndexPassesTheReadErrorOn) {
  for (const char* name : {"missing", "../x"}) {
    auto want = store_->ReadIndex(name);
    ASSERT_FALSE(want);
    EXPECT_THAT(store_->OpenIndex(name), ErrorMessageIs(want.error().message())) << name;
  }
}

}  // namespace
}  // namespace corvid::imgstore
