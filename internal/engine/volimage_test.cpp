// Volume images backed up into the shared restic repository with their file
// listings: the two snapshots and their tags, the restored image against
// ntfsclone's, and failing sources, restic runs and listings.
#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "diskimage/listing.h"
#include "diskimage/platform.h"
#include "diskimage/volume.h"
#include "engine/volimagejobs.h"
#include "testing/background.h"
#include "testing/enginekit/enginekit.h"
#include "testing/enginekit/faults.h"
#include "testing/matchers.h"
#include "testing/ntfs/ntfs_fixtures.h"
#include "testing/ntfs/platform_fakes.h"

namespace corvid::engine {
namespace {

namespace nt = testkit::ntfs;
using testkit::ErrorIs;
using testkit::ErrorMessageIs;
using testkit::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

using testkit::kBg;

#define NEED_VOLUME(var, kind)                             \
  auto var##_r = nt::Volume(kind);                         \
  if (!var##_r) GTEST_SKIP() << var##_r.error().message(); \
  const std::string var = *var##_r

std::vector<std::string> tagsOf(const restic::Snapshot& s) { return {s.Tags.begin(), s.Tags.end()}; }

// The one snapshot of the shared repository with the given id.
std::optional<restic::Snapshot> snapshotByID(const std::string& id) {
  for (auto& s : testkit::SharedSnapshots("")) {
    if (s.ID == id) return s;
  }
  return std::nullopt;
}

class VolumeImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto m = nt::MissingTools({"mkntfs", "ntfscp", "ntfsclone"}); !m.empty()) GTEST_SKIP() << m;
    auto img = nt::Volume("aa");
    if (!img) GTEST_SKIP() << img.error().message();
    image_ = *img;
    vault_ = home_.SharedVault();
    home_.Put(vault_);
  }
  Engine& start() {
    Options o;
    o.volumes = volumes_.get();
    return home_.Start(std::move(o));
  }
  // The file of a snapshot (its only path) as restic dumps it.
  std::string dump(const restic::Snapshot& s) {
    auto client = restic::NewClient("", testkit::TheSharedRepo().root + "/cache");
    EXPECT_THAT(client, IsOk());
    StringWriter out;
    EXPECT_EQ(s.Paths.size(), 1u);
    EXPECT_THAT(client->DumpTo(kBg, testkit::SharedResticRepo(testkit::TheSharedRepo()), s.ID, s.Paths[0], out),
                IsOk());
    return out.str();
  }
  // ntfsclone's image of a volume: used clusters copied, the rest zeros,
  // cut to the volume's size (ntfsclone also copies the backup boot sector
  // past the last whole cluster).
  std::string oracle(const std::string& image, int64_t size) {
    const std::string clone = home_.Join("clone.img");
    EXPECT_THAT(nt::Run({"ntfsclone", "-f", "--overwrite", clone, image}), IsOk());
    auto data = sys::ReadFile(clone);
    EXPECT_THAT(data, IsOk());
    return data ? data->substr(0, static_cast<size_t>(size)) : "";
  }

  testkit::EngineHome home_;
  std::unique_ptr<nt::ImageVolumes> volumes_ =
      std::make_unique<nt::ImageVolumes>(std::map<std::string, std::string>{}, std::map<int, std::string>{});
  model::Vault vault_;
  std::string image_;
};

TEST_F(VolumeImageTest, AnImageFileBecomesAnImageAndAListingSnapshot) {
  Engine& e = start();
  auto id = e.BackupImageFileWithListing(kBg, vault_.ID, "C", image_);
  ASSERT_THAT(id, IsOk());
  auto img = snapshotByID(*id);
  ASSERT_TRUE(img);
  EXPECT_THAT(img->Paths, ElementsAre("/C.img"));
  std::vector<std::string> tags = tagsOf(*img);
  ASSERT_EQ(tags.size(), 2u);
  std::sort(tags.begin(), tags.end());
  EXPECT_THAT(tags[0], StartsWith("item:"));
  EXPECT_TRUE(Uuid::Parse(tags[0].substr(5))) << tags[0];
  EXPECT_EQ(tags[1], "vol:C");

  auto mine = testkit::SharedSnapshots(tags[0]);
  ASSERT_EQ(mine.size(), 2u);
  const restic::Snapshot& listing = mine[0].ID == *id ? mine[1] : mine[0];
  EXPECT_THAT(listing.Paths, ElementsAre("/C.listing.gz"));
  EXPECT_THAT(tagsOf(listing), UnorderedElementsAre(tags[0], "vol:C", "_listing"));
  EXPECT_EQ(pairedListing(mine, *img), listing.ID);

  // The image is the volume with its free clusters (0xAA in the source)
  // zeroed, as ntfsclone copies it.
  auto src = diskimage::OpenVolumeFile(image_);
  ASSERT_THAT(src, IsOk());
  const int64_t size = src->VolumeSize();
  const std::string restored = dump(*img);
  ASSERT_EQ(restored.size(), static_cast<size_t>(size));
  EXPECT_TRUE(restored == oracle(image_, size)) << "the restored image differs from ntfsclone's";

  // The listing names the volume's files with extents that read them back
  // from the restored image.
  StringReader gz(dump(listing));
  auto l = diskimage::ReadListing(gz);
  ASSERT_THAT(l, IsOk());
  EXPECT_EQ(l->Volume, "C");
  std::map<std::string, diskimage::ListingEntry> byPath;
  for (const auto& en : l->Entries) byPath[en.Path] = en;
  ASSERT_TRUE(byPath.count("Keep/a.bin"));
  EXPECT_EQ(byPath["Keep/a.bin"].Size, 300000);
  diskimage::BytesReaderAt restoredAt(restored);
  StringWriter a;
  ASSERT_THAT(byPath["Keep/a.bin"].ExtractFromImage(restoredAt, a), IsOk());
  StringWriter want;
  auto files = src->Reader.List();
  ASSERT_THAT(files, IsOk());
  for (const auto& f : *files) {
    if (f.Path == "Keep/a.bin") {
      ASSERT_THAT(src->Reader.ExtractFile(f.Ref, want), IsOk());
    }
  }
  ASSERT_EQ(want.str().size(), 300000u);
  EXPECT_TRUE(a.str() == want.str());

  // Progress went to the bus without a job, ending at 100 %; nothing is
  // left among the running jobs.
  std::vector<model::Progress> progress;
  for (const auto& ev : home_.bus->events()) {
    if (!ev.done) progress.push_back(ev.progress);
  }
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().JobID, "");
  EXPECT_EQ(progress.back().Type, "backup");
  EXPECT_EQ(progress.back().PercentDone, 1.0);
  EXPECT_EQ(progress.back().BytesDone, static_cast<uint64_t>(size));
  EXPECT_THAT(progress.back().CurrentFiles, ElementsAre("Disk-Image C …"));
  EXPECT_THAT(e.ActiveJobs(), IsEmpty());

  // A second backup of the same file has an item tag of its own.
  auto again = e.BackupImageFileWithListing(kBg, vault_.ID, "C", image_);
  ASSERT_THAT(again, IsOk());
  auto img2 = snapshotByID(*again);
  ASSERT_TRUE(img2);
  std::vector<std::string> tags2 = tagsOf(*img2);
  std::sort(tags2.begin(), tags2.end());
  EXPECT_NE(tags2[0], tags[0]);
}

// An image file that loses its tail once the volume has been opened, as a
// source cut short while it is read: reads from cut on find nothing. With
// at_cut, the first such read runs it instead and reads on.
class ShrinkingReader final : public diskimage::ReaderAt {
 public:
  ShrinkingReader(std::shared_ptr<diskimage::FileReaderAt> f, int64_t cut, std::function<void()> at_cut)
      : f_(std::move(f)), cut_(cut), at_cut_(std::move(at_cut)) {}
  Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override {
    if (shrunk && at_cut_ && off + static_cast<int64_t>(n) > cut_) {
      std::call_once(once_, at_cut_);
    } else if (shrunk) {
      if (off >= cut_) return size_t{0};
      n = std::min<size_t>(n, static_cast<size_t>(cut_ - off));
    }
    return f_->ReadAt(buf, n, off);
  }
  std::atomic<bool> shrunk{false};

 private:
  std::shared_ptr<diskimage::FileReaderAt> f_;
  int64_t cut_;
  std::function<void()> at_cut_;
  std::once_flag once_;
};

class ShrinkingVolumes final : public diskimage::LiveVolumes {
 public:
  ShrinkingVolumes(std::string image, int64_t cut, std::function<void()> at_cut = nullptr)
      : image_(std::move(image)), cut_(cut), at_cut_(std::move(at_cut)) {}
  Result<diskimage::VolumeSource> OpenVolumeVSS(std::string_view) override {
    CORVID_ASSIGN_OR_RETURN(auto f, diskimage::FileReaderAt::Open(image_));
    auto r = std::make_shared<ShrinkingReader>(f, cut_, at_cut_);
    CORVID_ASSIGN_OR_RETURN(diskimage::VolumeSource src, diskimage::VolumeSource::New(r, nullptr));
    r->shrunk = true;
    return src;
  }
  Result<diskimage::CaptureSummary> CaptureVolume(const Context&, std::string_view, std::string_view,
                                                  const diskimage::ProgressFunc&) override {
    return Unexpected(diskimage::ErrVolumeBackupUnsupported);
  }
  Result<diskimage::DiskSource> OpenPhysicalDisk(int) override {
    return Unexpected(diskimage::ErrWholeDiskUnsupported);
  }
  Result<diskimage::DiskSource> OpenPhysicalDiskVSS(int, const std::vector<int>&) override {
    return Unexpected(diskimage::ErrWholeDiskUnsupported);
  }

 private:
  std::string image_;
  int64_t cut_;
  std::function<void()> at_cut_;
};

// Where the file data that lies last in the volume begins.
int64_t lastDataOffset(const std::string& image) {
  auto src = diskimage::OpenVolumeFile(image);
  EXPECT_THAT(src, IsOk());
  auto listing = src->ListingExcluding("T", {});
  EXPECT_THAT(listing, IsOk());
  int64_t cut = 0;
  for (const auto& en : listing->Entries) {
    for (const auto& x : en.Extents) cut = std::max(cut, x.Off);
  }
  EXPECT_GT(cut, src->VolumeSize() / 4);
  return cut;
}

TEST_F(VolumeImageTest, ATruncatedSourceFailsAndLeavesNoSnapshot) {
  // A file cut short before it is opened: refused before restic runs.
  auto data = sys::ReadFile(image_);
  ASSERT_THAT(data, IsOk());
  const std::string cut_image = home_.Join("cut.img");
  ASSERT_THAT(sys::WriteFile(cut_image, data->substr(0, data->size() / 2)), IsOk());
  Engine& e = start();
  EXPECT_THAT(e.BackupImageFileWithListing(kBg, vault_.ID, "Trunc", cut_image),
              ErrorIs(diskimage::ErrTruncatedVolume));

  // A source that ends while it streams, at the start of the file data
  // that lies last: restic has had everything before it when the stream
  // fails, and must not keep it as an image.
  const int64_t cut = lastDataOffset(image_);
  testkit::EngineHome home;
  home.Put(home.SharedVault());
  ShrinkingVolumes shrinking(image_, cut);
  Options o;
  o.volumes = &shrinking;
  Engine& e2 = home.Start(std::move(o));
  EXPECT_THAT(e2.BackupVolumeImage(kBg, vault_.ID, "S:", {}), ErrorIs(diskimage::ErrTruncatedVolume));
  EXPECT_THAT(testkit::SharedSnapshots("vol:Trunc"), IsEmpty());
  EXPECT_THAT(testkit::SharedSnapshots("vol:S"), IsEmpty());
  // restic was stopped, not left holding its lock.
  EXPECT_EQ(testkit::RepoLocks(testkit::TheSharedRepo().location), 0u);
}

TEST_F(VolumeImageTest, ACancelledBackupEndsWithoutSnapshot) {
  auto [ctx, cancel] = WithCancel(kBg);
  ShrinkingVolumes cancelling(image_, lastDataOffset(image_), [c = cancel] { c(); });
  Options o;
  o.volumes = &cancelling;
  Engine& e = home_.Start(std::move(o));
  EXPECT_THAT(e.BackupVolumeImage(ctx, vault_.ID, "X:", {}), ErrorIs(ErrCancelled));
  EXPECT_THAT(testkit::SharedSnapshots("vol:X"), IsEmpty());
}

TEST_F(VolumeImageTest, ResticFailuresEndTheBackupAndItsProducer) {
  // A vault whose repository was never made: restic fails at once, and the
  // stream's producer, blocked in its first write, must end as well.
  model::Vault empty = home_.LocalVault("Leer", home_.Join("empty-vault"), "pw");
  ASSERT_THAT(sys::MkdirAll(home_.Join("empty-vault"), 0700), IsOk());
  home_.Put(empty);
  Engine& e = start();
  auto r = e.BackupImageFileWithListing(kBg, empty.ID, "C", image_);
  ASSERT_FALSE(r);
  EXPECT_THAT(r, ErrorIs(restic::ErrRepoNotExist));
}

TEST_F(VolumeImageTest, AFailedListingLeavesTheImage) {
  const std::string restic = testkit::WriteFaultyRestic(
      home_.Join(""), {{.command = "backup", .args_contain = ".listing.gz", .times = -1}});
  home_.Settings([&](model::Settings& s) { s.ResticPath = restic; });
  Engine& e = start();
  testkit::LogCapture log;
  auto id = e.BackupImageFileWithListing(kBg, vault_.ID, "NoList", image_);
  ASSERT_THAT(id, IsOk());
  auto snaps = testkit::SharedSnapshots("vol:NoList");
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].ID, *id);
  EXPECT_TRUE(log.Has("listing backup failed")) << log.text();
}

TEST_F(VolumeImageTest, BadLabelsAreRefusedBeforeAnything) {
  Engine& e = start();
  for (const std::string& label : std::vector<std::string>{"", "a/b", "a,b", "..", "-x", "a\nb"}) {
    EXPECT_THAT(e.BackupImageFileWithListing(kBg, vault_.ID, label, image_),
                ErrorMessageIs(Sprintf("ungültige Volume-Bezeichnung %q", label)));
  }
  EXPECT_THAT(testkit::SharedSnapshots("vol:a"), IsEmpty());
}

TEST_F(VolumeImageTest, ALiveVolumeGetsItsLabelAndTheDefaultExcludes) {
  EXPECT_EQ(diskimage::VolumeName("D:\\"), "D");
  EXPECT_EQ(diskimage::VolumeName("E:/"), "E");
  EXPECT_THAT(volimage::defaultImageExcludes(),
              ElementsAre("pagefile.sys", "hiberfil.sys", "swapfile.sys", "System Volume Information", "$RECYCLE.BIN"));

  // On this build the platform has no live volumes.
  {
    testkit::EngineHome home;
    home.Put(home.SharedVault());
    Engine& plain = home.Start();
    EXPECT_THAT(plain.BackupVolumeImage(kBg, home.SharedVault().ID, "D:\\", {}),
                ErrorIs(diskimage::ErrVolumeBackupUnsupported));
  }

  // Served from an image file, the live volume D:\ becomes "D", and the
  // excluded folder streams as zeros and is marked in the listing.
  volumes_ = std::make_unique<nt::ImageVolumes>(std::map<std::string, std::string>{{"D:\\", image_}},
                                                std::map<int, std::string>{});
  Engine& e = start();
  auto done = e.BackupVolumeImage(kBg, vault_.ID, "D:\\", {"Skip"});
  ASSERT_THAT(done, IsOk());
  EXPECT_GT(done->second, 0);
  // Other tests may leave snapshots of a volume D in the shared repository:
  // this backup's two carry its own item tag.
  std::string item_tag;
  for (const auto& s : testkit::SharedSnapshots("vol:D")) {
    if (s.ID != done->first) continue;
    for (const auto& t : s.Tags) {
      if (t.rfind("item:", 0) == 0) item_tag = t;
    }
  }
  ASSERT_FALSE(item_tag.empty());
  auto snaps = testkit::SharedSnapshots(item_tag);
  ASSERT_EQ(snaps.size(), 2u);
  const restic::Snapshot& img = snaps[0].ID == done->first ? snaps[0] : snaps[1];
  const restic::Snapshot& listing = snaps[0].ID == done->first ? snaps[1] : snaps[0];
  EXPECT_THAT(img.Paths, ElementsAre("/D.img"));
  EXPECT_THAT(listing.Paths, ElementsAre("/D.listing.gz"));
  StringReader gz(dump(listing));
  auto l = diskimage::ReadListing(gz);
  ASSERT_THAT(l, IsOk());
  bool secret_excluded = false;
  for (const auto& en : l->Entries) secret_excluded = secret_excluded || (en.Path == "Skip/secret.bin" && en.Excluded);
  EXPECT_TRUE(secret_excluded);

  auto src = diskimage::OpenVolumeFile(image_);
  ASSERT_THAT(src, IsOk());
  std::vector<diskimage::Extent> secret;
  auto all = src->Reader.List();
  ASSERT_THAT(all, IsOk());
  for (const auto& f : *all) {
    if (f.Path == "Skip/secret.bin") secret = src->FileExtents(f.Ref);
  }
  ASSERT_FALSE(secret.empty());
  const std::string restored = dump(img);
  for (const auto& x : secret) {
    EXPECT_EQ(restored.substr(static_cast<size_t>(x.Off), static_cast<size_t>(x.Len)),
              std::string(static_cast<size_t>(x.Len), '\0'));
  }
}

}  // namespace
}  // namespace corvid::engine
