/*
 * Checks the allocation map, the image reader, the exclude patterns and the changed-chunk
 * calculation. The first tests use small hand-made bitmaps whose results can be worked out on
 * paper. Later ones read prepared NTFS volumes and compare the results with ntfsclone and ntfscat,
 * or damage a copy of the image in memory and expect an exact error. Tests that need a volume or a
 * tool skip themselves when it cannot be had.
 */
#include "diskimage/alloc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <set>

#include "diskimage/changed.h"
#include "diskimage/ntfs.h"
#include "diskimage/volume.h"
#include "sys/files.h"
#include "testing/matchers.h"
#include "testing/ntfs/ntfs_fixtures.h"

namespace corvid::diskimage {
namespace {

namespace nt = testkit::ntfs;
using testkit::IsOk;

// A raw source of known bytes that counts the reads it serves.
class CountingReader : public ReaderAt {
 public:
  explicit CountingReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override {
    // Counted before the read is tried, so failed and short reads count too.
    reads++;
    return BytesReaderAt(data_).ReadAt(buf, n, off);
  }
  int reads = 0;

 private:
  std::string data_;
};

// The bitmap strings are built with an explicit length, because the zero byte in the first would
// otherwise end it early.
TEST(AllocationMapTest, ClusterStates) {
  // Clusters 0-7 allocated, 8-15 free, 16-23 mixed; 24 clusters in the map.
  AllocationMap m = NewAllocationMap(4096, 24, 24 * 4096, std::string("\xFF\x00\x0F", 3));
  EXPECT_TRUE(m.Allocated(0));
  EXPECT_FALSE(m.Allocated(8));
  EXPECT_TRUE(m.Allocated(19));
  EXPECT_FALSE(m.Allocated(20));
  EXPECT_TRUE(m.Allocated(-1));  // outside the bitmap counts as allocated
  // Cluster 24 would be in byte 3, one past the three bytes given.
  EXPECT_TRUE(m.Allocated(24));
  EXPECT_FALSE(m.Excluded(3));
  // Eight bits from 0xFF, none from 0x00 and four from 0x0F.
  EXPECT_EQ(m.AllocatedClusters(), 12);
  EXPECT_EQ(m.LiveRunEnd(0, 24), 8);
  EXPECT_EQ(m.LiveRunEnd(8, 24), 16);
  // The low four bits of 0x0F are clusters 16 to 19, so the run ends inside a byte.
  EXPECT_EQ(m.LiveRunEnd(16, 24), 20);
  EXPECT_TRUE(m.ExcludedBitmap().empty());

  // Padding bits past the last cluster do not count.
  AllocationMap padded = NewAllocationMap(4096, 10, 10 * 4096, std::string("\xFF\xFF", 2));
  EXPECT_EQ(padded.AllocatedClusters(), 10);
}

TEST(AllocationMapTest, MarkExcluded) {
  AllocationMap m = NewAllocationMap(4096, 20, 20 * 4096, std::string("\xFF\xFF\x0F", 3));
  // An empty list returns before the exclusion bitmap is created.
  m.MarkExcluded({});
  EXPECT_TRUE(m.ExcludedBitmap().empty());
  // The first extent has a negative offset, as sparse ones do, and is skipped. The second runs
  // from byte 4097 to byte 8192, the first byte of cluster 2. The third reaches far past the
  // volume and is cut after cluster 19.
  m.MarkExcluded({{-1, 100000}, {4096 + 1, 4096}, {18 * 4096, 100 * 4096}});
  EXPECT_FALSE(m.Excluded(0));
  EXPECT_TRUE(m.Excluded(1));  // the extent touches clusters 1 and 2
  EXPECT_TRUE(m.Excluded(2));
  EXPECT_FALSE(m.Excluded(3));
  EXPECT_TRUE(m.Excluded(18));
  EXPECT_TRUE(m.Excluded(19));
  // Nothing past the last cluster is marked, even in the padding bits.
  EXPECT_EQ(static_cast<uint8_t>(m.ExcludedBitmap()[2]), 0x0C);
  EXPECT_FALSE(m.Live(1));
  EXPECT_TRUE(m.Live(0));
  EXPECT_EQ(m.AllocatedClusters(), 20);  // excluded clusters are still allocated
}

TEST(ImageReaderAtTest, ReadsLiveClustersOnly) {
  const int64_t bpc = 512;
  std::string raw(16 * bpc, '\0');
  // Each cluster is filled with its own letter, so data read from a wrong offset shows up as a
  // wrong letter.
  for (size_t i = 0; i < raw.size(); i++) raw[i] = static_cast<char>('A' + i / bpc);
  // Clusters 0-3 allocated, 4-7 free, 8-15 allocated; cluster 9 excluded.
  auto map = std::make_shared<AllocationMap>(NewAllocationMap(bpc, 16, 16 * bpc, std::string("\x0F\xFF", 2)));
  map->MarkExcluded({{9 * bpc, bpc}});
  auto src = std::make_shared<CountingReader>(raw);
  auto img = NewImageReaderAt(src, map);
  EXPECT_EQ(img->Size(), 16 * bpc);

  // Filled with 'x' so that the zeros expected for free and excluded clusters must have been
  // written by the reader.
  std::string buf(16 * bpc, 'x');
  auto n = img->ReadAt(buf.data(), buf.size(), 0);
  ASSERT_THAT(n, IsOk());
  EXPECT_EQ(*n, buf.size());
  for (int64_t c = 0; c < 16; c++) {
    // Worked out from the cluster numbers and not by asking the map, so a mistake in the map
    // cannot hide itself.
    bool live = c < 4 || (c >= 8 && c != 9);
    char want = live ? static_cast<char>('A' + c) : '\0';
    EXPECT_EQ(buf.substr(static_cast<size_t>(c * bpc), static_cast<size_t>(bpc)),
              std::string(static_cast<size_t>(bpc), want))
        << c;
  }
  EXPECT_EQ(src->reads, 3);  // clusters 0-3, 8 and 10-15; none for 4-7 and 9

  // An allocated but excluded cluster reads as zeros without a raw read.
  src->reads = 0;
  // Starts 10 bytes into cluster 9 and ends within it, so the request begins and ends off a
  // cluster boundary.
  ASSERT_THAT(img->ReadAt(buf.data(), 100, 9 * bpc + 10), IsOk());
  EXPECT_EQ(buf.substr(0, 100), std::string(100, '\0'));
  EXPECT_EQ(src->reads, 0);

  // The end of the volume.
  std::string big(4096, 'x');
  // Only 1000 of the 4096 bytes asked for lie inside the volume, which gives a short count and no
  // error.
  auto tail = img->ReadAt(big.data(), big.size(), 16 * bpc - 1000);
  ASSERT_THAT(tail, IsOk());
  EXPECT_EQ(*tail, 1000u);
  // An offset of exactly VolumeSize is a successful read of nothing.
  auto at_end = img->ReadAt(big.data(), big.size(), 16 * bpc);
  ASSERT_THAT(at_end, IsOk());
  EXPECT_EQ(*at_end, 0u);
}

TEST(ImageReaderAtTest, ASourceThatEndsBeforeALiveClusterFails) {
  // Clusters 0 and 1 allocated, 2-7 free.
  auto map = std::make_shared<AllocationMap>(NewAllocationMap(512, 8, 8 * 512, std::string("\x03", 1)));
  std::string buf(4096, 'x');
  // Free clusters past the source's end are zeros as always.
  auto whole = NewImageReaderAt(std::make_shared<BytesReaderAt>(std::string(1024, 'z')), map);
  // The source holds exactly the two live clusters, 1024 bytes, while the volume has 4096.
  auto n = whole->ReadAt(buf.data(), buf.size(), 0);
  ASSERT_THAT(n, IsOk());
  EXPECT_EQ(*n, 4096u);
  EXPECT_EQ(buf.substr(0, 1024), std::string(1024, 'z'));
  EXPECT_EQ(buf.substr(1024), std::string(3072, '\0'));
  // A live cluster the source does not hold is lost data, not zeros.
  auto cut = NewImageReaderAt(std::make_shared<BytesReaderAt>(std::string(1000, 'z')), map);
  // The live run of clusters 0 and 1 asks for 1024 bytes and gets 1000, so the first missing byte
  // is 1000.
  EXPECT_THAT(cut->ReadAt(buf.data(), buf.size(), 0),
              testkit::ErrorMessageIs("the image ends inside the volume (nothing at byte 1000)"));
  // The same short source serves a request that stops at byte 1000, since the missing bytes are
  // not asked for.
  EXPECT_THAT(cut->ReadAt(buf.data(), 1000, 0), IsOk());
}

TEST(ExcludeTest, Patterns) {
  EXPECT_EQ(NormExclude("\\Windows\\Temp\\"), "windows/temp");
  EXPECT_EQ(NormExclude("//"), "");
  // Letters outside ASCII are lowered as well.
  EXPECT_EQ(NormExclude("ÜBER/Größe"), "über/größe");
  // The TempFiles row checks that a pattern ends at a path separator, and the rows with "" and
  // "///" that a pattern reduced to nothing matches nothing. In the last row the first pattern
  // fails and the second matches.
  struct Case {
    const char* path;
    std::vector<std::string> patterns;
    bool want;
  } cases[] = {
      {"Windows/Temp", {"Windows\\Temp"}, true},
      {"windows/temp/a.log", {"/windows/temp/"}, true},
      {"Windows/Temp/a.log", {"WINDOWS/TEMP"}, true},
      {"Windows/TempFiles/a.log", {"Windows\\Temp"}, false},
      {"Windows/Temp", {""}, false},
      {"Windows/Temp", {"///"}, false},
      {"Über/x", {"über"}, true},
      {"a/b", {"x", "a"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchExclude(c.path, c.patterns), c.want) << c.path;
}

// Opens the "aa" volume and reads its map afresh for each test, so exclusions marked in one test
// do not reach another. A skip or a failed assertion in SetUp keeps the test body from running.
class AaVolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checked here, so all tests of this fixture are skipped without ntfsclone, including those
    // that do not run it.
    if (auto m = nt::MissingTools({"ntfsclone"}); !m.empty()) GTEST_SKIP() << m;
    auto img = nt::Volume("aa");
    if (!img) GTEST_SKIP() << img.error().message();
    image_ = *img;
    auto f = FileReaderAt::Open(image_);
    ASSERT_THAT(f, IsOk());
    raw_ = *f;
    auto m = ReadNTFSAllocationMap(*raw_);
    ASSERT_THAT(m, IsOk());
    map_ = std::make_shared<AllocationMap>(std::move(*m));
  }
  std::string ReadAll(ReaderAt& r, int64_t size) {
    std::string out(static_cast<size_t>(size), '\0');
    auto n = r.ReadAt(out.data(), out.size(), 0);
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_THAT(n, IsOk());
    return out;
  }

  std::string image_;
  std::shared_ptr<FileReaderAt> raw_;
  std::shared_ptr<AllocationMap> map_;
};

// Uses ntfsclone's output as an independent answer: apart from exclusions, the image reader should
// give the same bytes for every cluster of the volume.
TEST_F(AaVolumeTest, FreeClustersReadAsZerosWhereNtfscloneWritesZeros) {
  EXPECT_EQ(map_->BytesPerCluster, 4096);
  // 64 MiB holds 16384 clusters of 4096 bytes, and the map has 16383.
  EXPECT_EQ(map_->ClusterCount, (64 << 20) / 4096 - 1);  // the backup boot sector's cluster is cut off
  EXPECT_EQ(map_->VolumeSize, map_->ClusterCount * 4096);
  EXPECT_GT(map_->AllocatedClusters(), 0);
  // With both used and free clusters present, the comparison below exercises both branches of the
  // reader.
  EXPECT_LT(map_->AllocatedClusters(), map_->ClusterCount);

  auto dir = sys::MkdirTemp("", "corvid-ntfsclone-");
  ASSERT_THAT(dir, IsOk());
  const std::string clone = *dir + "/clone.img";
  ASSERT_THAT(nt::Run({"ntfsclone", "-f", "--overwrite", clone, image_}), IsOk());
  auto want = sys::ReadFile(clone);
  ASSERT_THAT(want, IsOk());
  EXPECT_THAT(sys::RemoveAll(*dir), IsOk());

  auto img = NewImageReaderAt(raw_, map_);
  std::string got = ReadAll(*img, img->Size());
  // The clone may be longer than the mapped volume but not shorter, or the compare below would
  // start past its end and throw.
  ASSERT_LE(got.size(), want->size());
  // Compare cluster by cluster so a failure names the cluster.
  int bad = 0;
  // Stops after five differing clusters to keep a broken run readable.
  for (int64_t c = 0; c < map_->ClusterCount && bad < 5; c++) {
    size_t off = static_cast<size_t>(c * 4096);
    if (got.compare(off, 4096, *want, off, 4096) != 0) {
      ADD_FAILURE() << "cluster " << c << " differs (allocated " << map_->Allocated(c) << ")";
      bad++;
    }
  }
  // The free space really was 0xAA before.
  std::string raw = ReadAll(*raw_, map_->VolumeSize);
  // Had the free space been zero already, a reader that passed everything through would also match
  // the clone. Counting free clusters that begin with 0xAA in the raw image rules that out.
  int64_t free_aa = 0;
  for (int64_t c = 0; c < map_->ClusterCount; c++) {
    if (!map_->Allocated(c) && static_cast<uint8_t>(raw[static_cast<size_t>(c * 4096)]) == 0xAA) free_aa++;
  }
  EXPECT_GT(free_aa, 1000);
}

TEST_F(AaVolumeTest, ExcludingAFileZeroesExactlyItsClusters) {
  auto r = OpenNTFS(raw_);
  ASSERT_THAT(r, IsOk());
  // Works on its own copy of the map, so marking map_ later leaves this reader without exclusions.
  auto before_img = NewImageReaderAt(raw_, std::make_shared<AllocationMap>(*map_));
  const std::string before = ReadAll(*before_img, map_->VolumeSize);

  auto none = r->ExcludedRanges({});
  ASSERT_THAT(none, IsOk());
  EXPECT_TRUE(none->empty());

  // Upper case and outer backslashes, while the volume has the directory as "Skip".
  auto ranges = r->ExcludedRanges({"\\SKIP\\"});
  ASSERT_THAT(ranges, IsOk());
  // secret.bin has extents; Inner/x lives in its record and has none.
  ASSERT_FALSE(ranges->empty());
  auto list = r->List();
  ASSERT_THAT(list, IsOk());
  uint64_t secret = 0;
  for (const auto& e : *list) {
    if (e.Path == "Skip/secret.bin") secret = e.Ref;
  }
  auto data = r->FileData(secret);
  ASSERT_THAT(data, IsOk());
  // Equality, not just inclusion: nothing else on the volume may add an extent.
  EXPECT_EQ(*ranges, data->Extents);

  map_->MarkExcluded(*ranges);
  auto img = NewImageReaderAt(raw_, map_);
  const std::string after = ReadAll(*img, map_->VolumeSize);
  // Redone here from the extents, counting each cluster they touch, including a last one covered
  // only in part.
  std::vector<bool> in_file(static_cast<size_t>(map_->ClusterCount), false);
  for (const Extent& e : *ranges) {
    for (int64_t c = e.Off / 4096; c <= (e.Off + e.Len - 1) / 4096; c++) in_file[static_cast<size_t>(c)] = true;
  }
  for (int64_t c = 0; c < map_->ClusterCount; c++) {
    size_t off = static_cast<size_t>(c * 4096);
    if (in_file[static_cast<size_t>(c)]) {
      ASSERT_EQ(after.substr(off, 4096), std::string(4096, '\0')) << c;
      // The file's clusters must have held data before, or the zeros after the exclusion would
      // prove nothing.
      ASSERT_NE(before.substr(off, 4096), std::string(4096, '\0')) << c;
    } else {
      // Clusters outside the file must be unchanged byte for byte, which catches an exclusion that
      // spills into a neighbour.
      ASSERT_EQ(after.compare(off, 4096, before, off, 4096), 0) << c;
    }
  }
}

TEST_F(AaVolumeTest, MFTExtentsCoverTheMFT) {
  auto r = OpenNTFS(raw_);
  ASSERT_THAT(r, IsOk());
  auto ext = r->MFTExtents();
  ASSERT_FALSE(ext.empty());
  int64_t total = 0;
  for (const auto& e : ext) total += e.Len;
  // The extents cover whole clusters and may therefore hold more than the records need, hence at
  // least and not equal.
  EXPECT_GE(total, r->MFTRecords() * r->MFTRecordSize());
  EXPECT_EQ(ext[0].Off, r->MFTRuns()[0].LCN * r->BytesPerCluster());
}

// Each case spoils one thing in a fresh copy of the image. The whole message is compared, so a
// refusal by a different check than the intended one fails the test.
TEST(ReadAllocationMapTest, Refusals) {
  auto img = nt::Volume("small");
  if (!img) GTEST_SKIP() << img.error().message();
  auto bytes = sys::ReadFile(*img);
  ASSERT_THAT(bytes, IsOk());
  // Offset 3 is the OEM id, 13 the sectors per cluster, 48 the start cluster of the MFT and 64 the
  // record size. The "mft" case makes the start cluster 0x7F7F, or 32639, which at 4096 bytes per
  // cluster is byte 133689344, far past the 4 MiB image.
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    const char* want;
  } cases[] = {
      {"oem", [](std::string& im) { std::memcpy(im.data() + 3, "EXFAT   ", 8); },
       "not an NTFS volume (OEM id \"EXFAT   \")"},
      {"geometry", [](std::string& im) { im[13] = 0; },
       "invalid NTFS geometry (512 bytes/sector, 0 sectors/cluster)"},
      {"record size", [](std::string& im) { im[64] = 0; }, "invalid MFT record size"},
      {"short", [](std::string& im) { im.resize(10); }, "reading boot sector: unexpected EOF"},
      {"mft", [](std::string& im) { im[48] = 0x7F; im[49] = 0x7F; }, "reading $MFT record: EOF"},
  };
  for (const auto& c : cases) {
    std::string im = *bytes;
    c.damage(im);
    BytesReaderAt r(im);
    auto m = ReadNTFSAllocationMap(r);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().message(), c.want) << c.name;
  }
  // The undamaged image must read, which ties the refusals above to the damage.
  BytesReaderAt ok(*bytes);
  auto m = ReadNTFSAllocationMap(ok);
  ASSERT_THAT(m, IsOk());
  EXPECT_EQ(m->ClusterCount, (4 << 20) / 4096 - 1);
  EXPECT_EQ(m->Bitmap().size(), static_cast<size_t>((m->ClusterCount + 7) / 8));
}

TEST(ReadAllocationMapTest, TheVolumeSizeMustFitTheBitmapAndTheSource) {
  auto img = nt::Volume("small");
  if (!img) GTEST_SKIP() << img.error().message();
  auto bytes = sys::ReadFile(*img);
  ASSERT_THAT(bytes, IsOk());
  // 8191 sectors of 512 bytes: 1023 clusters of 4096 in 4190208 bytes, a
  // $Bitmap of 128 bytes; the image holds the backup boot sector as well.
  constexpr int64_t kVolume = 1023 * 4096;
  // 4 MiB is 1024 clusters, one more than the volume has, so there is room to cut the image
  // exactly at the volume's end.
  ASSERT_EQ(bytes->size(), 4u << 20);
  // The sector count starts at offset 40, low byte first, and is 8191 or 0x1FFF. Flipping byte 41
  // gives 0xE0FF, 57599 sectors, which at 8 per cluster are 7199 clusters. Flipping byte 43 gives
  // 0xFF001FFF and 534774783 clusters. Both need more than the 128 bytes of $Bitmap, which cover
  // 1024.
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    const char* want;  // nullptr: the map reads
  } cases[] = {
      {"sector count flipped into a 2 TiB volume", [](std::string& im) { im[43] = static_cast<char>(~im[43]); },
       "the volume size does not fit its $Bitmap: the boot sector claims 534774783 clusters, the $Bitmap of 128 bytes "
       "covers 1024"},
      {"sector count flipped into a 28 MiB volume", [](std::string& im) { im[41] = static_cast<char>(~im[41]); },
       "the volume size does not fit its $Bitmap: the boot sector claims 7199 clusters, the $Bitmap of 128 bytes "
       "covers 1024"},
      {"one byte short of the volume", [](std::string& im) { im.resize(kVolume - 1); },
       "the image ends inside the volume (the volume has 4190208 bytes, nothing at byte 4190207)"},
      {"exactly the volume", [](std::string& im) { im.resize(kVolume); }, nullptr},
      {"a partition larger than the volume", [](std::string& im) { im.append(1 << 20, '\x5A'); }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string im = *bytes;
    c.damage(im);
    auto src = std::make_shared<BytesReaderAt>(im);
    auto m = ReadNTFSAllocationMap(*src);
    if (c.want == nullptr) {
      ASSERT_THAT(m, IsOk());
      // The size follows the boot sector, not the source, so the appended megabyte does not count.
      EXPECT_EQ(m->VolumeSize, kVolume);
      continue;
    }
    EXPECT_THAT(m, testkit::ErrorMessageIs(c.want));
    // Opening the same source as a VolumeSource must fail as well.
    EXPECT_FALSE(VolumeSource::New(src, nullptr).has_value());
  }
}

TEST(ReadAllocationMapTest, ABitmapContinuedInAnExtensionRecord) {
  if (auto m = nt::MissingTools({"ntfscat"}); !m.empty()) GTEST_SKIP() << m;
  auto img = nt::Volume("bitmaplist");
  if (!img) GTEST_SKIP() << img.error().message();
  auto f = FileReaderAt::Open(*img);
  ASSERT_THAT(f, IsOk());
  // The volume has the shape: record 6 itself maps only part of the bitmap.
  auto r = OpenNTFS(*f);
  ASSERT_THAT(r, IsOk());
  auto rec = r->Record(6);
  ASSERT_THAT(rec, IsOk());
  auto first = FirstDataRuns(*rec);
  ASSERT_THAT(first, IsOk());
  // Guards the fixture: if record 6 mapped the whole bitmap, the test would pass without following
  // an extension record.
  ASSERT_LT(MappedBytes(first->Runs, r->BytesPerCluster()), first->Size);

  auto m = ReadNTFSAllocationMap(**f);
  ASSERT_THAT(m, IsOk());
  auto want = nt::Run({"ntfscat", "-f", "-i", "6", *img});
  ASSERT_THAT(want, IsOk());
  // ntfscat prints the whole $Bitmap, while the map keeps only the bytes its clusters need, so the
  // comparison is on the common prefix.
  ASSERT_GE(want->size(), m->Bitmap().size());
  EXPECT_TRUE(m->Bitmap() == want->substr(0, m->Bitmap().size())) << "the map differs from ntfscat's $Bitmap";
  // The part of the bitmap past record 6's runs marks clusters in use.
  const int64_t first_bytes = MappedBytes(first->Runs, r->BytesPerCluster());
  // Some byte past the first record's runs must be nonzero, or a map that left that part as zeros
  // could pass.
  EXPECT_NE(m->Bitmap().find_first_not_of('\0', static_cast<size_t>(first_bytes)), std::string::npos);
}

// With 4096-byte clusters, a 4 MiB chunk spans 1024 clusters or 128 bitmap bytes, so a changed
// bitmap byte j belongs to chunk j / 128.
TEST(ChangedChunkPositionsTest, Cases) {
  constexpr int64_t kChunk = 4 << 20;
  auto map = [](int64_t bpc, std::string bits) {
    int64_t clusters = static_cast<int64_t>(bits.size()) * 8;
    return NewAllocationMap(bpc, clusters, clusters * bpc, std::move(bits));
  };
  // A bitmap of len zero bytes with the listed bytes set.
  auto bits_with = [](size_t len, std::initializer_list<std::pair<size_t, char>> set) {
    std::string b(len, '\0');
    for (auto [j, v] : set) b[j] = v;
    return b;
  };
  // 512 bitmap bytes are 4096 free clusters, or 16 MiB in chunks 0 to 3.
  const AllocationMap base = map(4096, bits_with(512, {}));
  // Bytes 127 and 128 fall on either side of the first chunk boundary. With 2 MiB clusters one
  // bitmap byte covers 16 MiB, so byte 1 reports chunks 4 to 7 although a single bit differs. When
  // the maps differ in length, the extra part matters where it has used clusters: byte 700 is in
  // chunk 5, byte 900 in chunk 7. Without a previous map the bitmaps are not compared and only the
  // extent's chunk 2 is reported.
  struct Case {
    const char* name;
    std::optional<AllocationMap> prev;
    std::optional<AllocationMap> cur;
    std::vector<std::vector<Extent>> extents;
    int64_t chunk;
    std::set<int64_t> want;
  } cases[] = {
      {"equal, no extents", base, base, {}, kChunk, {}},
      {"byte 127", base, map(4096, bits_with(512, {{127, 1}})), {}, kChunk, {0}},
      {"byte 128", base, map(4096, bits_with(512, {{128, 0x10}})), {}, kChunk, {1}},
      {"2 MiB clusters", map(2 << 20, bits_with(4, {})), map(2 << 20, bits_with(4, {{1, 1}})), {}, kChunk,
       {4, 5, 6, 7}},
      {"grown, free", base, map(4096, bits_with(1024, {})), {}, kChunk, {}},
      {"grown, used", base, map(4096, bits_with(1024, {{700, 1}})), {}, kChunk, {5}},
      {"shrunk, used", map(4096, bits_with(1024, {{900, 1}})), base, {}, kChunk, {7}},
      {"cluster sizes differ", map(512, bits_with(512, {{3, 1}})), base, {{{8192, 1}}}, kChunk, {0}},
      {"no previous map", std::nullopt, map(4096, bits_with(512, {{3, 1}})), {{{kChunk * 2, 1}}}, kChunk, {2}},
      {"extent over a boundary", base, base, {{{kChunk - 4, 8}}}, kChunk, {0, 1}},
      {"extent at a boundary", base, base, {{{kChunk, kChunk}}}, kChunk, {1}},
      {"sparse and empty extents", base, base, {{{-1, kChunk * 3}, {kChunk, 0}, {kChunk, -5}}}, kChunk, {}},
      {"several lists", base, base, {{{0, 1}}, {{kChunk * 3 + 1, 1}}}, kChunk, {0, 3}},
      {"chunk size 0", base, map(4096, bits_with(512, {{1, 1}})), {{{0, 100}}}, 0, {}},
      // The 16 MiB volume ends in chunk 3.
      {"extent past the volume", base, base, {{{kChunk, int64_t{1} << 60}}}, kChunk, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    // An absent map is passed as a null pointer.
    auto got = ChangedChunkPositions(c.prev ? &*c.prev : nullptr, c.cur ? &*c.cur : nullptr, c.extents, c.chunk);
    // Compared as sets, so neither order nor repeats in the result matter.
    EXPECT_EQ(std::set<int64_t>(got.begin(), got.end()), c.want) << c.name;
  }
}

}  // namespace
}  // namespace corvid::diskimage
