/*
 * Runs volume backups against a real NTFS image and a chunk store in a temporary folder. The
 * volume tests compare two things: the bytes, by reassembling an index and matching it with the
 * stream of the volume, and the counters, which show how much was read or reused. An incremental
 * run needs the previous index, the allocation map saved with it and the changed extents, so the
 * main test passes through SaveState and LoadState as a job would. The listing test needs no
 * volume and writes bare indexes straight into a store.
 */
#include "imgcbt/backup.h"

#include <filesystem>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "diskimage/changed.h"
#include "imgcbt/metadata.h"
#include "imgcbt/state.h"
#include "sys/files.h"
#include "testing/matchers.h"
#include "testing/noise.h"
#include "testing/ntfs/ntfs_fixtures.h"
#include "testing/tempdir.h"

namespace corvid::imgcbt {
namespace {

namespace fs = std::filesystem;
namespace nt = testkit::ntfs;
using imgstore::kChunkSize;
using testkit::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const std::string kKey(32, 'k');
// The MFT record number of the root folder in NTFS.
constexpr uint64_t kRootRecord = 5;

// Positions holding NTFS metadata files, which every incremental run reads.
int64_t metadataPositions(const diskimage::VolumeSource& src) {
  std::vector<std::vector<diskimage::Extent>> lists = {systemFileExtents(src.Reader)};
  // With no allocation maps to compare, only the given extents yield positions.
  return static_cast<int64_t>(diskimage::ChangedChunkPositions(nullptr, nullptr, lists, kChunkSize).size());
}

// A writable copy of a generated NTFS volume, changed with ntfscp.
class VolumeTest : public ::testing::Test {
 protected:
  // Skips when ntfscp or the fixture is unavailable. The tests work on a copy, because copyIn
  // changes the volume in place and the generated fixture must stay as it is.
  void SetUp() override {
    if (auto m = nt::MissingTools({"ntfscp"}); !m.empty()) GTEST_SKIP() << m;
    auto fixture = nt::Volume("plain-4096");
    if (!fixture) GTEST_SKIP() << fixture.error().message();
    image_ = dir_.path() + "/vol.img";
    fs::copy_file(*fixture, image_);
    auto store = imgstore::Store::New(dir_.path() + "/store", kKey);
    ASSERT_THAT(store, IsOk());
    store_.emplace(std::move(*store));
  }

  // Copies bytes into the volume as path (from the root), replacing a file.
  void copyIn(const std::string& path, const std::string& bytes) {
    // One scratch file serves all calls, each overwriting the last content before ntfscp copies it
    // in.
    const std::string src = dir_.path() + "/src.bin";
    ASSERT_THAT(sys::WriteFile(src, bytes), IsOk());
    ASSERT_THAT(nt::Run({"ntfscp", "-f", image_, src, path}), IsOk());
  }

  // Opens the image file anew on each call. A source opened before copyIn is not reused, so that
  // the allocation map and the file records match the changed volume.
  diskimage::VolumeSource open() {
    auto src = diskimage::OpenVolumeFile(image_);
    EXPECT_THAT(src, IsOk());
    return std::move(*src);
  }

  // The volume as an image holds it now.
  static std::string streamOf(const diskimage::VolumeSource& src) {
    // This stream is the expected value, not the raw file: an image holds free and excluded
    // clusters as zeros, so the two may differ.
    StringWriter w;
    EXPECT_THAT(src.StreamImage(Context::Background(), w), IsOk());
    return w.str();
  }

  std::string reassemble(const imgstore::Index& idx) {
    StringWriter w;
    EXPECT_THAT(store_->Reassemble(Context::Background(), idx, w), IsOk());
    return w.str();
  }

  // Maps each path to its file reference. Paths are keyed without a leading slash: what copyIn
  // writes as "/new.bin" is looked up as "new.bin".
  static std::map<std::string, uint64_t> refsByPath(const diskimage::VolumeSource& src) {
    std::map<std::string, uint64_t> out;
    auto list = src.Reader.List();
    EXPECT_THAT(list, IsOk());
    for (const auto& e : *list) out[e.Path] = e.Ref;
    return out;
  }

  testkit::TempDir dir_;
  std::string image_;
  std::optional<imgstore::Store> store_;
};

// Takes a full backup, changes two files, then takes an incremental one from the saved state. The
// second image must equal the changed volume although fewer than half of the positions were read.
TEST_F(VolumeTest, ASecondBackupReadsOnlyWhatChanged) {
  copyIn("/big.bin", testkit::Noise(20 << 20, 1));
  copyIn("/note.txt", "first version\n");

  // Full backup.
  std::string first_stream;
  imgstore::Index first;
  {
    // The block ends the life of this source before the volume file is changed below.
    diskimage::VolumeSource src = open();
    first_stream = streamOf(src);
    auto r = BackupVolume(Context::Background(), *store_, src,
                          VolumeBackup{.ItemID = "cli", .Volume = "C", .SnapshotName = "img-1", .CreatedUnix = 100});
    ASSERT_FALSE(r.err) << r.err->message();
    EXPECT_EQ(r.stats.Read, r.stats.Positions);
    EXPECT_EQ(r.stats.Reused, 0);
    // The 20 MiB of noise alone fill at least five chunks of 4 MiB, none equal to another; the
    // rest of the volume adds more.
    EXPECT_GT(r.stats.New, 5);
    first = *r.index;
    EXPECT_EQ(first.Item, "cli");
    EXPECT_EQ(first.VolumeSize, src.VolumeSize());
    const auto& m = *src.Alloc();
    // BackupVolume does not save the state, so the test does it after success. The bitmap and the
    // cluster geometry are what the next run needs to rebuild the map; the journal fields stay 0,
    // as no journal is used here.
    ASSERT_THAT(SaveState(store_->Root(), "cli", "C", m.Bitmap(),
                          State{.Snapshot = "img-1", .BytesPerCluster = m.BytesPerCluster, .ClusterCount = m.ClusterCount, .USNJournalID = 0, .USNNextUSN = 0, .LastFull = ""}),
                IsOk());
  }
  // The index read from the store must equal the returned one, so Item was set before it was
  // written.
  EXPECT_EQ(*store_->ReadIndex("img-1"), first);
  // Compares with == inside EXPECT_TRUE so that a failure does not print whole volume images.
  EXPECT_TRUE(reassemble(first) == first_stream) << "the full image differs from the volume";

  // A new file and a changed small one, as the change journal would name them.
  copyIn("/new.bin", testkit::Noise(6 << 20, 2));
  copyIn("/note.txt", "second version, a little longer\n");

  diskimage::VolumeSource src = open();
  const std::string second_stream = streamOf(src);
  auto loaded = LoadState(store_->Root(), "cli", "C");
  ASSERT_THAT(loaded, IsOk());
  ASSERT_TRUE(loaded->found);
  const State& st = loaded->state;
  // The state holds no volume size, so it is computed as cluster size times cluster count.
  diskimage::AllocationMap prev_map = diskimage::NewAllocationMap(
      st.BytesPerCluster, st.ClusterCount, st.BytesPerCluster * st.ClusterCount, loaded->bitmap);
  auto prev = store_->ReadIndex(st.Snapshot);
  ASSERT_THAT(prev, IsOk());
  auto refs = refsByPath(src);
  // Stands in for the change journal: the data of both files, the index of the folder that lists
  // them and the MFT.
  std::vector<std::vector<diskimage::Extent>> changed = {src.FileExtents(refs.at("new.bin")),
                                                         src.FileExtents(refs.at("note.txt")),
                                                         src.IndexExtents(kRootRecord), src.MFTExtents()};
  // The request only points at prev and prev_map, so both must outlive the call.
  auto r = BackupVolume(Context::Background(), *store_, src,
                        VolumeBackup{.ItemID = "cli",
                                     .Volume = "C",
                                     .SnapshotName = "img-2",
                                     .Previous = &*prev,
                                     .PreviousMap = &prev_map,
                                     .ChangedExtents = changed,
                                     .CreatedUnix = 200});
  ASSERT_FALSE(r.err) << r.err->message();
  ASSERT_TRUE(r.index);

  // Every position whose bytes changed must have been read (the reassembled
  // image proves it); beyond those only positions of the evidence (MFT,
  // metadata files, folder index) may be read.
  int64_t differing = 0;
  for (int64_t i = 0; i < r.stats.Positions; ++i) {
    // Adds 1 for each position whose bytes differ. compare() clamps the length at the end of the
    // string, so a shorter last position works too.
    differing += first_stream.compare(i * kChunkSize, kChunkSize, second_stream, i * kChunkSize, kChunkSize) != 0;
  }
  EXPECT_GT(r.stats.Reused, 0);
  EXPECT_GE(r.stats.Read, differing);
  // If, say, 6 positions differ and the metadata files touch 3, at most 9 may be read. Fewer is
  // fine, since a metadata position can itself be among the differing ones.
  EXPECT_LE(r.stats.Read, differing + metadataPositions(src)) << "read " << r.stats.Read << " of " << r.stats.Positions
                                          << " positions for " << differing << " changed ones";
  // Guards against a run that meets the bound above only because nearly everything counts as
  // changed.
  EXPECT_LT(r.stats.Read, r.stats.Positions / 2);
  // ($MFTMirr's position changes although no journal would name it.)
  EXPECT_TRUE(reassemble(*r.index) == second_stream) << "the incremental image differs from the volume";
  EXPECT_TRUE(reassemble(*store_->ReadIndex("img-1")) == first_stream) << "the first image changed";
}

// The volume is never changed here, so what is read depends only on the previous index and map
// that are handed in.
TEST_F(VolumeTest, WithoutUsablePreviousEverythingIsRead) {
  diskimage::VolumeSource src = open();
  const auto& m = *src.Alloc();
  auto full = BackupVolume(Context::Background(), *store_, src,
                           VolumeBackup{.ItemID = "cli", .Volume = "C", .SnapshotName = "img-1"});
  ASSERT_TRUE(full.index);

  // No previous map: a full read.
  auto no_map = BackupVolume(Context::Background(), *store_, src,
                             VolumeBackup{.ItemID = "cli", .Volume = "C", .SnapshotName = "img-2", .Previous = &*full.index});
  ASSERT_TRUE(no_map.index);
  EXPECT_EQ(no_map.stats.Read, no_map.stats.Positions);
  EXPECT_EQ(no_map.stats.Reused, 0);

  // A previous image of another volume size: a full read.
  imgstore::Index other = *full.index;
  // The map passed with this index is usable, so the size difference alone must force the full
  // read.
  other.VolumeSize += 4096;
  // Built from the current bitmap, so comparing it with the volume's own map finds no cluster
  // whose allocation changed.
  diskimage::AllocationMap same = diskimage::NewAllocationMap(m.BytesPerCluster, m.ClusterCount, m.VolumeSize, m.Bitmap());
  auto resized = BackupVolume(Context::Background(), *store_, src,
                              VolumeBackup{.ItemID = "cli",
                                           .Volume = "C",
                                           .SnapshotName = "img-3",
                                           .Previous = &other,
                                           .PreviousMap = &same});
  ASSERT_TRUE(resized.index);
  EXPECT_EQ(resized.stats.Read, resized.stats.Positions);
  EXPECT_EQ(resized.stats.Reused, 0);

  // The same volume with its own map and no changes reads only the
  // metadata files' positions.
  auto unchanged = BackupVolume(Context::Background(), *store_, src,
                                VolumeBackup{.ItemID = "cli",
                                             .Volume = "C",
                                             .SnapshotName = "img-4",
                                             .Previous = &*full.index,
                                             .PreviousMap = &same});
  ASSERT_TRUE(unchanged.index);
  EXPECT_EQ(unchanged.stats.Read, metadataPositions(src));
  // Reused positions and those read again must both end up with the same chunks as in the full
  // image.
  EXPECT_EQ(unchanged.index->Chunks, full.index->Chunks);
}

// Covers both ways an index can fail: a name refused before any reading, and a write that fails
// after the whole volume was read.
TEST_F(VolumeTest, IndexFailuresLeaveNoIndex) {
  diskimage::VolumeSource src = open();
  auto bad_name = BackupVolume(Context::Background(), *store_, src,
                               VolumeBackup{.ItemID = "cli", .Volume = "C", .SnapshotName = "../img"});
  EXPECT_FALSE(bad_name.index);
  ASSERT_TRUE(bad_name.err);
  EXPECT_EQ(bad_name.stats.Read, 0) << "the volume was read for an index that cannot be written";

  // A plain file in place of the index folder makes WriteIndex fail while chunks can still be
  // stored.
  ASSERT_THAT(sys::RemoveAll(store_->Root() + "/index"), IsOk());
  ASSERT_THAT(sys::WriteFile(store_->Root() + "/index", "not a folder"), IsOk());
  auto r = BackupVolume(Context::Background(), *store_, src,
                        VolumeBackup{.ItemID = "cli", .Volume = "C", .SnapshotName = "img-1"});
  EXPECT_FALSE(r.index);
  ASSERT_TRUE(r.err);
  EXPECT_THAT(r.err->message(), ::testing::StartsWith("write index: "));
  // The counters survive the failure and show that the build had run to its end.
  EXPECT_EQ(r.stats.Read, r.stats.Positions);
}

TEST(ListItemSnapshotsTest, OnlyTheItemsImagesNewestFirst) {
  testkit::TempDir dir;
  auto store = imgstore::Store::New(dir.path(), kKey);
  ASSERT_THAT(store, IsOk());
  auto put = [&](const std::string& name, const std::string& item) {
    imgstore::Index idx;
    idx.Item = item;
    ASSERT_THAT(store->WriteIndex(name, idx), IsOk());
  };
  put("img-aaaaaaaa-C-1000", "item-a");
  put("img-aaaaaaaa-C-3000", "item-a");
  put("img-aaaaaaaa-D-2000", "item-a");
  put("img-bbbbbbbb-C-2000", "item-b");
  // Shares its beginning with "item-a" both in the snapshot name and in the item, so only an exact
  // match on the stored Item keeps it out.
  put("img-aaaaaaaa-C-2000", "item-a-longer");
  // Its name would put it among the item's images, but it cannot be parsed; the listing must pass
  // over it without failing.
  ASSERT_THAT(sys::WriteFile(dir.path() + "/index/img-aaaaaaaa-C-4000.json", "{broken"), IsOk());

  auto images = ListItemSnapshots(*store, "item-a");
  ASSERT_THAT(images, IsOk());
  std::vector<std::string> names;
  for (const auto& i : *images) {
    names.push_back(i.Name);
    EXPECT_EQ(i.Index.Item, "item-a");
  }
  // Names are compared as text, so the volume letter decides before the time: D-2000 comes ahead
  // of C-3000.
  EXPECT_THAT(names, ElementsAre("img-aaaaaaaa-D-2000", "img-aaaaaaaa-C-3000", "img-aaaaaaaa-C-1000"));
  // An item without images is an empty list, not an error.
  EXPECT_THAT(*ListItemSnapshots(*store, "nobody"), IsEmpty());
}

}  // namespace
}  // namespace corvid::imgcbt
