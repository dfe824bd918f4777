// The VHD restore: free space, the progress writer and free names as pieces,
// then whole restores from the test backup server, the chunk store and a
// restic snapshot, each VHD read back by qemu-img.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "engine/cbtjobs.h"
#include "engine/enginekit.h"
#include "engine/restorefiles.h"
#include "pbs/codec.h"
#include "sys/files.h"
#include "testing/background.h"
#include "testing/enginekit/enginekit.h"
#include "testing/enginekit/pbs.h"
#include "testing/loopdev/loopdev.h"
#include "testing/matchers.h"
#include "testing/noise.h"
#include "testing/qemuimg.h"
#include "testing/tempdir.h"
#include "vhd/vhd.h"

namespace corvid::engine {
namespace {

using testkit::EngineHome;
using testkit::ErrorMessageIs;
using testkit::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

using testkit::kBg;
constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kGiB = 1ull << 30;

// --- free space ---

TEST(EnsureFreeSpace, MarginAndTheCasesWithoutACheck) {
  int asked = 0;
  uint64_t available = 0;
  bool fails = false;
  RoomFunc usage = [&](std::string_view path) -> Result<uint64_t> {
    ++asked;
    EXPECT_EQ(path, "/ziel");
    if (fails) return Unexpected(Error("statfs /ziel: no such file"));
    return available;
  };
  // Nothing to write, or no folder: the file system is not asked.
  EXPECT_THAT(ensureFreeSpace(usage, "/ziel", 0), IsOk());
  EXPECT_THAT(ensureFreeSpace(usage, "", 10 * kGiB), IsOk());
  EXPECT_EQ(asked, 0);
  // A file system that cannot be asked passes.
  fails = true;
  EXPECT_THAT(ensureFreeSpace(usage, "/ziel", 10 * kGiB), IsOk());
  EXPECT_EQ(asked, 1);
  fails = false;

  // 10 GiB need 10 GiB + 512 MiB + 64 MiB.
  available = 10 * kGiB + 576 * kMiB;
  EXPECT_THAT(ensureFreeSpace(usage, "/ziel", 10 * kGiB), IsOk());
  available -= 1;
  EXPECT_THAT(ensureFreeSpace(usage, "/ziel", 10 * kGiB),
              ErrorMessageIs("nicht genug freier Speicher am Ziel: benötigt ca. 10.0 GiB, verfügbar 10.6 GiB"));
  // The margin is 5 % in whole bytes, rounded down.
  available = 1019 + 50 + 64 * kMiB;
  EXPECT_THAT(ensureFreeSpace(usage, "/ziel", 1019), IsOk());
  EXPECT_THAT(ensureFreeSpace(usage, "/ziel", 1020), Not(IsOk()));

  // Sizes from a damaged index do not wrap round to a small need.
  available = 1ull << 50;
  for (const uint64_t need : std::vector<uint64_t>{UINT64_MAX, UINT64_MAX - 64 * kMiB, UINT64_MAX / 20 * 19 + 1, 1ull << 63}) {
    EXPECT_THAT(ensureFreeSpace(usage, "/ziel", need), Not(IsOk())) << need;
  }
  available = UINT64_MAX - 1;
  EXPECT_THAT(ensureFreeSpace(usage, "/ziel", UINT64_MAX - 10), Not(IsOk()));
}

// --- progress writer ---

class SinkWriter final : public Writer {
 public:
  Result<void> Write(std::string_view data) override {
    if (fail) return Unexpected(Error("Datenträger voll"));
    n += data.size();
    return {};
  }
  uint64_t n = 0;
  bool fail = false;
};

TEST(RestoreProgressWriter, ThrottlesToEvery300msAndFinishesWhole) {
  SinkWriter out;
  std::vector<Progress> sent;
  Clock::time_point now{};  // a clock that starts at its epoch
  restoreProgressWriter w(
      out, "job-1", 100, [&](const Progress& p) { sent.push_back(p); }, [&] { return now; });

  now += 1s;
  ASSERT_THAT(w.Write(std::string(25, 'x')), IsOk());
  ASSERT_EQ(sent.size(), 1u) << "the first write always reports";
  EXPECT_EQ(sent[0].JobID, "job-1");
  EXPECT_EQ(sent[0].Type, "restore");
  EXPECT_EQ(sent[0].BytesDone, 25u);
  EXPECT_EQ(sent[0].TotalBytes, 100u);
  EXPECT_DOUBLE_EQ(sent[0].PercentDone, 0.25);
  EXPECT_EQ(sent[0].SecondsLeft, 3u);  // 25 bytes in 1 s, 75 to go
  EXPECT_TRUE(sent[0].ItemID.empty());

  now += 299ms;
  ASSERT_THAT(w.Write(std::string(25, 'x')), IsOk());
  EXPECT_EQ(sent.size(), 1u) << "within 300 ms nothing goes out";
  now += 1ms;
  ASSERT_THAT(w.Write(std::string(10, 'x')), IsOk());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].BytesDone, 60u);

  // A failed write passes its error on and counts nothing.
  out.fail = true;
  now += 1s;
  EXPECT_THAT(w.Write("abc"), ErrorMessageIs("Datenträger voll"));
  EXPECT_EQ(w.done(), 60u);
  EXPECT_EQ(out.n, 60u);

  w.finish();
  ASSERT_EQ(sent.size(), 4u) << "finish reports whatever the throttle says";
  EXPECT_DOUBLE_EQ(sent.back().PercentDone, 1.0);
  EXPECT_EQ(sent.back().BytesDone, 100u);
  EXPECT_EQ(sent.back().SecondsLeft, 0u);
}

TEST(RestoreProgressWriter, ANothingTotalReportsZero) {
  SinkWriter out;
  std::vector<Progress> sent;
  restoreProgressWriter w(
      out, "job-2", 0, [&](const Progress& p) { sent.push_back(p); }, [] { return Clock::now(); });
  ASSERT_THAT(w.Write("abc"), IsOk());
  w.finish();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& p : sent) {
    EXPECT_EQ(p.PercentDone, 0.0);
    EXPECT_EQ(p.SecondsLeft, 0u);
  }
}

// --- free names ---

TEST(UniqueRestorePath, NumbersUntilANameIsFree) {
  testkit::TempDir dir;
  const std::string doc = dir / "bericht.docx";
  ASSERT_THAT(sys::WriteFile(doc, "alt"), IsOk());
  EXPECT_EQ(*uniqueRestorePath(doc), dir / "bericht (wiederhergestellt).docx");
  ASSERT_THAT(sys::WriteFile(dir / "bericht (wiederhergestellt).docx", "x"), IsOk());
  // A dangling link holds its name too.
  ASSERT_EQ(::symlink("/nowhere", (dir / "bericht (wiederhergestellt 2).docx").c_str()), 0);
  EXPECT_EQ(*uniqueRestorePath(doc), dir / "bericht (wiederhergestellt 3).docx");

  // The extension is taken from the last element only.
  ASSERT_THAT(sys::MkdirAll(dir / "a.b", 0755), IsOk());
  EXPECT_EQ(*uniqueRestorePath(dir / "a.b/LIESMICH"), dir / "a.b/LIESMICH (wiederhergestellt)");
  EXPECT_EQ(*uniqueRestorePath(dir / "archiv.tar.gz"), dir / "archiv.tar (wiederhergestellt).gz");
}

TEST(UniqueRestorePath, GivesUpWithAnError) {
  testkit::TempDir dir;
  // A name that has grown too long for the file system: no numbering on.
  const std::string longname = dir / std::string(250, 'n') + ".txt";
  auto r = uniqueRestorePath(longname);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("kein freier Name neben"));

  // Every name taken: it stops after the bound.
  ASSERT_THAT(sys::WriteFile(dir / "x", ""), IsOk());
  ASSERT_THAT(sys::WriteFile(dir / "x (wiederhergestellt)", ""), IsOk());
  for (int n = 2; n <= kMaxRestoreNameTries; ++n) {
    ASSERT_EQ(::symlink("x", (dir / ("x (wiederhergestellt " + std::to_string(n) + ")")).c_str()), 0);
  }
  auto full = uniqueRestorePath(dir / "x");
  ASSERT_FALSE(full);
  EXPECT_THAT(full.error().message(), HasSubstr("nach 10000 Versuchen"));
}

// --- whole restores ---

// Bytes that differ from chunk to chunk and from run to run.
std::string ImageBytes(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x >> 24);
  }
  return out;
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (struct dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  return out;
}

// What every VHD restore must give: the raw image, then its footer.
void ExpectVHD(const std::string& vhd, const std::string& raw_data, const testkit::TempDir& scratch) {
  auto bytes = sys::ReadFile(vhd);
  ASSERT_THAT(bytes, IsOk());
  const size_t padded = (raw_data.size() + 511) / 512 * 512;
  ASSERT_EQ(bytes->size(), padded + 512) << vhd;
  EXPECT_TRUE(bytes->compare(0, raw_data.size(), raw_data) == 0) << vhd << ": image bytes differ";
  const std::string footer = bytes->substr(padded);
  EXPECT_EQ(footer.substr(0, 8), "conectix");
  EXPECT_EQ(vhd::checksum(footer), static_cast<uint32_t>(static_cast<unsigned char>(footer[64]) << 24 |
                                                          static_cast<unsigned char>(footer[65]) << 16 |
                                                          static_cast<unsigned char>(footer[66]) << 8 |
                                                          static_cast<unsigned char>(footer[67])));
  if (!testkit::MissingQemuImg().empty() || raw_data.size() % 512 != 0) return;
  const std::string raw = scratch / "expected.raw";
  ASSERT_THAT(sys::WriteFile(raw, raw_data), IsOk());
  EXPECT_THAT(testkit::QemuSameImage(raw, vhd), IsOk()) << vhd;
  ::unlink(raw.c_str());
}

class VHDRestoreTest : public ::testing::Test {
 protected:
  std::string Log(const model::JobRecord& r) { return sys::ReadFile(r.LogFile).value_or(""); }
  // The one job the bus saw: its final row (after a "running" one).
  model::JobRecord OnlyJob() {
    std::vector<model::JobRecord> done;
    for (const auto& e : home_.bus->events()) {
      if (e.done) done.push_back(e.job);
    }
    EXPECT_EQ(done.size(), 2u);
    if (done.size() != 2) return {};
    EXPECT_EQ(done[0].Status, "running");
    EXPECT_EQ(done[0].ID, done[1].ID);
    EXPECT_EQ(done[1].Type, "restore");
    return done[1];
  }
  std::vector<Progress> ProgressOf(const std::string& job_id) {
    std::vector<Progress> out;
    for (const auto& e : home_.bus->events()) {
      if (!e.done && e.progress.JobID == job_id) out.push_back(e.progress);
    }
    return out;
  }

  EngineHome home_;
  testkit::TempDir scratch_{"corvid-vhd-"};
};

// --- backup server ---

class PBSVHDRestoreTest : public VHDRestoreTest {
 protected:
  void SetUp() override {
    testkit::SharedPbsServer().server->ClearFaults();
    vault_ = testkit::SharedPbsVault([this](const std::string& s) { return home_.Seal(s); });
    home_.Put(vault_);
    item_ = EngineHome::FilesItem("Platten", {}, vault_.ID);
    item_.BackupType = "diskimage";
    home_.Put(item_);
    backup_id_ = "vhd-" + Uuid::NewRandom().String().substr(0, 8);
  }
  void TearDown() override { testkit::SharedPbsServer().server->ClearFaults(); }

  std::string Store(const std::vector<testkit::PbsArchive>& archives) {
    testkit::StorePbsSnapshot(backup_id_, 1760000000, archives);
    return "host/" + backup_id_ + "/1760000000";
  }

  model::Vault vault_;
  model::ProtectedItem item_;
  std::string backup_id_;
};

TEST_F(PBSVHDRestoreTest, TwoDisksBecomeTwoVHDsWithProgressAcrossBoth) {
  const std::string c = ImageBytes(6 * kMiB, 1);
  const std::string d = ImageBytes(5 * kMiB + 4096, 2);
  const std::string snap = Store({{"drive-c.img.fidx", c}, {"drive-d.img.fidx", d}});
  auto& e = home_.Start();
  const std::string target = scratch_ / "ziel/neu";

  auto path = e.RestoreImageAsVHD(kBg, item_.ID, snap, target);
  ASSERT_THAT(path, IsOk());
  EXPECT_EQ(*path, target) << "several disks: the folder";
  EXPECT_THAT(Names(target), UnorderedElementsAre("c.vhd", "d.vhd"));
  ExpectVHD(target + "/c.vhd", c, scratch_);
  ExpectVHD(target + "/d.vhd", d, scratch_);

  const model::JobRecord job = OnlyJob();
  EXPECT_EQ(job.Status, "success");
  EXPECT_EQ(job.ItemID, item_.ID.String());
  EXPECT_EQ(job.VaultID, vault_.ID.String());
  EXPECT_EQ(home_.Row(job.ID)->Status, "success");
  const std::string log = Log(job);
  EXPECT_THAT(log, HasSubstr("Disk-Image-Wiederherstellung als VHD — Snapshot " + snap + " → " + target));
  EXPECT_THAT(log, HasSubstr("FERTIG: VHD erstellt: " + target));

  const auto progress = ProgressOf(job.ID);
  ASSERT_FALSE(progress.empty());
  for (size_t i = 1; i < progress.size(); ++i) {
    EXPECT_GE(progress[i].PercentDone, progress[i - 1].PercentDone) << "no fall back at the second disk";
  }
  EXPECT_DOUBLE_EQ(progress.back().PercentDone, 1.0);
  EXPECT_EQ(progress.back().TotalBytes, c.size() + d.size());
  EXPECT_EQ(progress.back().Type, "restore");
}

TEST_F(PBSVHDRestoreTest, OneDiskGivesItsPathAndAnOddSizeIsPadded) {
  const std::string c = ImageBytes(1 * kMiB + 1000, 3);
  const std::string snap = Store({{"disk0.img.fidx", c}});
  auto& e = home_.Start();
  auto path = e.RestoreImageAsVHD(kBg, item_.ID, snap, scratch_.path());
  ASSERT_THAT(path, IsOk());
  EXPECT_EQ(*path, scratch_ / "disk0.vhd");
  ExpectVHD(*path, c, scratch_);
  const std::string footer = sys::ReadFile(*path)->substr(kMiB + 1024);
  EXPECT_EQ(footer.substr(40, 8), std::string("\0\0\0\0\0\x10\x03\xe8", 8)) << "the exact size";
}

TEST_F(PBSVHDRestoreTest, AFailingDiskIsRemovedAndTheRowEndsInError) {
  const std::string c = ImageBytes(4 * kMiB, 4);
  const std::string d = ImageBytes(8 * kMiB, 5);
  const std::string snap = Store({{"drive-c.img.fidx", c}, {"drive-d.img.fidx", d}});
  // The second chunk of d cannot be fetched.
  const std::string digest = pbs::DigestHex(crypto::Sha256(d.substr(4 * kMiB)));
  testkit::SharedPbsServer().server->AddFault(
      {.path = "/chunk", .query_contains = digest, .times = -1, .status = 500, .body = "kaputt"});
  auto& e = home_.Start();

  auto path = e.RestoreImageAsVHD(kBg, item_.ID, snap, scratch_.path());
  ASSERT_FALSE(path);
  EXPECT_THAT(Names(scratch_.path()), ElementsAre("c.vhd")) << "the disk before stays whole, the failing one goes";
  ExpectVHD(scratch_ / "c.vhd", c, scratch_);
  const model::JobRecord job = OnlyJob();
  EXPECT_EQ(job.Status, "error");
  EXPECT_EQ(job.Error, path.error().message());
  const std::string log = Log(job);
  EXPECT_THAT(log, HasSubstr("FEHLER: " + path.error().message()));
  EXPECT_THAT(log, Not(HasSubstr("FERTIG")));
}

TEST_F(PBSVHDRestoreTest, SnapshotsWithoutDiskArchives) {
  const std::string snap = Store({{"docs.pxar.didx", "nur Dateien"}});
  auto& e = home_.Start();
  for (const std::string& id : std::vector<std::string>{snap, "host/" + backup_id_ + "/1", "host/nobody/1760000000"}) {
    EXPECT_THAT(e.RestoreImageAsVHD(kBg, item_.ID, id, scratch_.path()),
                ErrorMessageIs("kein Disk-Image-Archiv (.img.fidx) im Snapshot " + id));
  }
  EXPECT_THAT(Names(scratch_.path()), IsEmpty());
}

TEST_F(PBSVHDRestoreTest, TooLittleSpaceStopsBeforeAnyFile) {
  if (!sys::OverwritesInPlace(scratch_.path())) {
    GTEST_SKIP() << "free space is judged only where a file system is known to write over a file in place; the "
                    "temporary folder's is not";
  }
  const std::string snap = Store({{"drive-c.img.fidx", ImageBytes(4 * kMiB, 6)}});
  Options o;
  o.room_to_write = [](std::string_view) { return Result<uint64_t>(32 * kMiB); };
  auto& e = home_.Start(std::move(o));
  auto r = e.RestoreImageAsVHD(kBg, item_.ID, snap, scratch_ / "ziel");
  EXPECT_THAT(r, ErrorMessageIs("nicht genug freier Speicher am Ziel: benötigt ca. 0.0 GiB, verfügbar 0.0 GiB"));
  EXPECT_THAT(Names(scratch_ / "ziel"), IsEmpty());
  EXPECT_EQ(OnlyJob().Status, "error");
}

TEST_F(PBSVHDRestoreTest, RefusalsBeforeTheJob) {
  auto& e = home_.Start();
  auto system = e.RestoreImageAsVHD(kBg, item_.ID, "host/x/1", "/etc/vhd");
  ASSERT_FALSE(system);
  EXPECT_THAT(system.error().message(), HasSubstr("Systemverzeichnis"));
  EXPECT_THAT(e.RestoreImageAsVHD(kBg, item_.ID, "host/x/1", "  "), ErrorMessageIs("kein Zielordner angegeben"));
  EXPECT_THAT(e.RestoreImageAsVHD(kBg, Uuid::NewRandom(), "host/x/1", scratch_.path()), Not(IsOk()));
  EXPECT_THAT(home_.bus->events(), IsEmpty());
}

// --- chunk store ---

class CBTVHDRestoreTest : public VHDRestoreTest {
 protected:
  void SetUp() override {
    vault_ = home_.SharedVault();
    home_.Put(vault_);
    item_ = EngineHome::FilesItem("Abbild", {}, vault_.ID);
    item_.BackupType = "diskimage";
    home_.Put(item_);
    auto store = cbtjobs::imgStoreFor(testkit::SharedResticRepo(testkit::TheSharedRepo()));
    ASSERT_THAT(store, IsOk());
    store_.emplace(std::move(*store));
  }
  // An image of volume with chunks (an empty one all zeros, the last one
  // shorter) under a new name; its bytes in expected.
  std::string Put(const std::string& volume, const std::vector<std::string>& chunks, std::string& expected,
                  int64_t size = -1) {
    imgstore::Index idx;
    idx.Item = item_.ID.String();
    idx.Volume = volume;
    expected.clear();
    for (const auto& c : chunks) {
      if (c.empty()) {
        idx.Chunks.push_back("");
        expected += std::string(4 * kMiB, '\0');
        continue;
      }
      auto put = store_->Put(c);
      EXPECT_THAT(put, IsOk());
      idx.Chunks.push_back(put ? put->digest : "");
      expected += c;
    }
    idx.VolumeSize = size >= 0 ? size : static_cast<int64_t>(expected.size());
    const std::string name = "img-vhd-" + Uuid::NewRandom().String().substr(0, 8);
    EXPECT_THAT(store_->WriteIndex(name, idx), IsOk());
    return name;
  }

  model::Vault vault_;
  model::ProtectedItem item_;
  std::optional<imgstore::Store> store_;
};

TEST_F(CBTVHDRestoreTest, AnImageBecomesItsVolumesVHD) {
  std::string expected;
  const std::string snap = Put("C", {ImageBytes(4 * kMiB, 7), "", ImageBytes(2 * kMiB, 8)}, expected);
  auto& e = home_.Start();
  auto path = e.RestoreImageAsVHD(kBg, item_.ID, snap, scratch_ / "ziel");
  ASSERT_THAT(path, IsOk());
  EXPECT_EQ(*path, scratch_ / "ziel/C.vhd");
  ExpectVHD(*path, expected, scratch_);
  const model::JobRecord job = OnlyJob();
  EXPECT_EQ(job.Status, "success");
  EXPECT_THAT(Log(job), HasSubstr("FERTIG: VHD erstellt: " + *path));
  const auto progress = ProgressOf(job.ID);
  ASSERT_GE(progress.size(), 2u);
  EXPECT_DOUBLE_EQ(progress.back().PercentDone, 1.0);
  EXPECT_EQ(progress.back().TotalBytes, expected.size());
}

// The check before a VHD restore counts the room that the image's writer
// counts: on ext4, root's writes may fill the blocks the file system keeps
// for root, so an image that needs them is restored, not refused.
TEST_F(CBTVHDRestoreTest, OnExt4TheRoomCheckedIsWhatTheWriterMayFill) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount an ext4 image";
  const std::string mnt = scratch_ / "ext4";
  ASSERT_THAT(sys::MkdirAll(mnt, 0755), IsOk());
  auto ext4 = testkit::Ext4::Mount(scratch_ / "ext4.img", 256 * kMiB, mnt, 40);
  if (!ext4) GTEST_SKIP() << "cannot mount ext4 here: " << ext4.error().message();
  // 120 MiB: 4 MiB of data, zeros after it. With the check's margin it
  // needs more than every user may fill, not more than root may.
  std::vector<std::string> chunks(30);
  chunks[0] = testkit::Lines(4 * kMiB, 10);
  std::string expected;
  const std::string snap = Put("C", chunks, expected);
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(mnt.c_str(), &vfs), 0);
  const uint64_t wanted = expected.size() + expected.size() / 20 + 64 * kMiB;
  ASSERT_LT(vfs.f_bavail * vfs.f_frsize, wanted);
  ASSERT_GE(vfs.f_bfree * vfs.f_frsize, wanted);
  Options real;
  real.room_to_write = [](std::string_view p) { return sys::RoomToWrite(p); };
  auto& e = home_.Start(std::move(real));
  auto path = e.RestoreImageAsVHD(kBg, item_.ID, snap, mnt);
  ASSERT_THAT(path, IsOk());
  EXPECT_EQ(*path, mnt + "/C.vhd");
  auto f = sys::File::OpenFile(*path, O_RDONLY);
  ASSERT_THAT(f, IsOk());
  std::string head(4 * kMiB, '\0'), footer(8, '\0');
  ASSERT_EQ(::pread(f->fd(), head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  EXPECT_TRUE(head == chunks[0]);
  ASSERT_EQ(::pread(f->fd(), footer.data(), footer.size(), static_cast<off_t>(expected.size())), 8);
  EXPECT_EQ(footer, "conectix");
  EXPECT_EQ(OnlyJob().Status, "success");
}

// Where the file system is not known to overwrite a file's blocks in place
// (btrfs mounted with compress=zstd, as on NAS appliances and Proxmox VE
// hosts; overlayfs over it, as containers on such hosts have it) a thin
// image whose raw size is above the free space fits, and is restored:
// neither the free-space check nor the writer refuses it by its raw size.
TEST_F(CBTVHDRestoreTest, WhereTheFileSystemMayNotOverwriteInPlaceAThinImageAboveTheFreeSpaceIsRestored) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a btrfs image";
  const std::string nas = scratch_ / "nas", container = scratch_ / "container";
  ASSERT_THAT(sys::MkdirAll(nas, 0755), IsOk());
  ASSERT_THAT(sys::MkdirAll(container, 0755), IsOk());
  auto btrfs = testkit::Btrfs::Mount(scratch_ / "nas.img", 160 * kMiB, nas, "compress=zstd");
  if (!btrfs) GTEST_SKIP() << "cannot mount btrfs here: " << btrfs.error().message();
  auto overlay = testkit::Mount::Overlay(nas + "/lower", nas + "/upper", nas + "/work", container);
  if (!overlay) GTEST_SKIP() << "cannot mount overlayfs here: " << overlay.error().message();
  // 4 MiB of data, zeros after it, as thin VM disks mostly are.
  std::vector<std::string> chunks(64);
  chunks[0] = testkit::Lines(4 * kMiB, 9);
  std::string expected;
  const std::string snap = Put("C", chunks, expected);
  // The file system's own figures, not the kit's roomy ones.
  Options real;
  real.room_to_write = [](std::string_view p) { return sys::RoomToWrite(p); };
  auto& e = home_.Start(std::move(real));
  for (const std::string& target : {nas + "/restored", container + "/restored"}) {
    SCOPED_TRACE(target);
    ASSERT_THAT(sys::MkdirAll(target, 0755), IsOk());
    auto room = sys::RoomToWrite(target);
    ASSERT_THAT(room, IsOk());
    ASSERT_GT(expected.size(), *room);
    auto path = e.RestoreImageAsVHD(kBg, item_.ID, snap, target);
    ASSERT_THAT(path, IsOk());
    EXPECT_EQ(*path, target + "/C.vhd");
    auto f = sys::File::OpenFile(*path, O_RDONLY);
    ASSERT_THAT(f, IsOk());
    struct stat st {};
    ASSERT_EQ(::fstat(f->fd(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), expected.size() + 512);
    std::string head(4 * kMiB, '\0'), footer(8, '\0');
    ASSERT_EQ(::pread(f->fd(), head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    EXPECT_TRUE(head == chunks[0]);
    ASSERT_EQ(::pread(f->fd(), footer.data(), footer.size(), static_cast<off_t>(expected.size())), 8);
    EXPECT_EQ(footer, "conectix");
  }
  std::vector<std::string> ended;
  for (const auto& ev : home_.bus->events()) {
    if (ev.done && ev.job.Status != "running") ended.push_back(ev.job.Status);
  }
  EXPECT_THAT(ended, ElementsAre("success", "success"));
}

TEST_F(CBTVHDRestoreTest, AVolumeNameStaysOneNameInsideTheTarget) {
  std::string expected;
  const std::string snap = Put("../../boese", {ImageBytes(4096, 9)}, expected);
  auto& e = home_.Start();
  auto path = e.RestoreImageAsVHD(kBg, item_.ID, snap, scratch_ / "a/b");
  ASSERT_THAT(path, IsOk());
  EXPECT_EQ(*path, scratch_ / "a/b/.._.._boese.vhd");
  EXPECT_THAT(Names(scratch_.path()), ElementsAre("a"));
  EXPECT_THAT(Names(scratch_ / "a"), ElementsAre("b"));
  ExpectVHD(*path, expected, scratch_);
}

TEST_F(CBTVHDRestoreTest, AnImageThatCannotBeReadWholeLeavesNoFile) {
  // A damaged chunk in the middle: some bytes are out when it fails. Its
  // bytes are new to the shared store on every run: damaging a chunk left
  // damaged by an earlier run would mend it.
  std::string expected;
  const std::string broken = ImageBytes(4 * kMiB, static_cast<uint32_t>(std::random_device{}()));
  const std::string damaged = Put("D", {ImageBytes(4 * kMiB, 10), broken, ImageBytes(kMiB, 12)}, expected);
  const std::string chunk_file = *store_->chunkPath(store_->Put(broken)->digest);
  auto bytes = sys::ReadFile(chunk_file);
  ASSERT_THAT(bytes, IsOk());
  (*bytes)[bytes->size() / 2] ^= 0x55;
  ASSERT_THAT(sys::WriteFile(chunk_file, *bytes), IsOk());
  // An index that names fewer chunks than its size needs.
  const std::string short_image = Put("E", {ImageBytes(4 * kMiB, 13)}, expected, static_cast<int64_t>(12 * kMiB));
  auto& e = home_.Start();

  for (const std::string& snap : {damaged, short_image}) {
    SCOPED_TRACE(snap);
    auto path = e.RestoreImageAsVHD(kBg, item_.ID, snap, scratch_.path());
    ASSERT_FALSE(path);
    EXPECT_THAT(Names(scratch_.path()), IsEmpty()) << "no partial disk that looks like a VHD";
  }
  auto missing = e.RestoreImageAsVHD(kBg, item_.ID, "img-gibt-es-nicht", scratch_.path());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), ::testing::StartsWith("Snapshot img-gibt-es-nicht: "));
}

// --- restic snapshot ---

class ResticVHDRestoreTest : public VHDRestoreTest {
 protected:
  void SetUp() override {
    vault_ = home_.SharedVault();
    home_.Put(vault_);
    item_ = EngineHome::FilesItem("Laufwerk", {}, vault_.ID);
    item_.BackupType = "diskimage";
    home_.Put(item_);
  }
  // The image both tests restore: one snapshot of c.img made once (each
  // restic run costs its key derivation).
  static const std::string& Data() {
    static const std::string data = ImageBytes(3 * kMiB, 20) + std::string(kMiB, '\0') + ImageBytes(8192, 21);
    return data;
  }
  const std::string& Snapshot() {
    static const std::string snap = Backup("c.img", Data());
    return snap;
  }
  // A snapshot of one file name holding data, as the image backup makes it.
  std::string Backup(const std::string& name, const std::string& data) {
    const testkit::SharedRepo& r = testkit::TheSharedRepo();
    auto client = restic::NewClient("", r.root + "/cache");
    EXPECT_THAT(client, IsOk());
    StringReader in(data);
    auto b = client->BackupStdin(kBg, testkit::SharedResticRepo(r),
                                 {.FileName = name, .Tags = {"vhd-test"}}, in);
    EXPECT_FALSE(b.err) << b.err->message();
    return b.err ? "" : b.summary->SnapshotID;
  }

  model::Vault vault_;
  model::ProtectedItem item_;
};

TEST_F(ResticVHDRestoreTest, TheSnapshotsFileBecomesItsVHD) {
  const std::string& data = Data();
  const std::string snap = Snapshot();
  auto& e = home_.Start();
  auto path = e.RestoreImageAsVHD(kBg, item_.ID, snap, scratch_ / "ziel");
  ASSERT_THAT(path, IsOk());
  EXPECT_EQ(*path, scratch_ / "ziel/c.vhd");
  ExpectVHD(*path, data, scratch_);
  const model::JobRecord job = OnlyJob();
  EXPECT_EQ(job.Status, "success");
  const auto progress = ProgressOf(job.ID);
  ASSERT_FALSE(progress.empty());
  EXPECT_DOUBLE_EQ(progress.back().PercentDone, 1.0);
  EXPECT_EQ(progress.back().BytesDone, data.size());
}

TEST_F(ResticVHDRestoreTest, AShortImageFailsBeforeTheFooterAndLeavesNoFile) {
  const std::string snap = Snapshot();
  // A restic whose dump ends early.
  const std::string wrap = scratch_ / "restic-short";
  ASSERT_THAT(sys::WriteFile(wrap,
                             "#!/bin/sh\n"
                             "for a in \"$@\"; do if [ \"$a\" = dump ]; then\n"
                             "  '" + sys::LookPath("restic").value_or("restic") + "' \"$@\" | head -c 3000000; exit 0\n"
                             "fi; done\n"
                             "exec '" + sys::LookPath("restic").value_or("restic") + "' \"$@\"\n",
                             0755),
              IsOk());
  home_.Settings([&](model::Settings& s) { s.ResticPath = wrap; });
  auto& e = home_.Start();
  auto path = e.RestoreImageAsVHD(kBg, item_.ID, snap, scratch_ / "ziel");
  ASSERT_FALSE(path);
  EXPECT_THAT(Names(scratch_ / "ziel"), IsEmpty());
  const model::JobRecord job = OnlyJob();
  EXPECT_EQ(job.Status, "error");
  EXPECT_THAT(Log(job), HasSubstr("FEHLER: "));
}

// --- what may stand at a VHD's name ---

// A file in a system folder that a test may change: made for the test and
// removed after it.
class SystemFile {
 public:
  explicit SystemFile(bool make) : path_("/etc/corvid-test-" + Uuid::NewRandom().String().substr(0, 8)) {
    if (make) {
      EXPECT_THAT(sys::WriteFile(path_, "a system file"), IsOk());
    }
  }
  ~SystemFile() { ::unlink(path_.c_str()); }
  SystemFile(const SystemFile&) = delete;
  SystemFile& operator=(const SystemFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The restore makes each VHD's name itself, so whatever stands there before
// (planted by anyone who may write the folder) never decides where the
// image goes: a link, a device node or a FIFO is replaced by the new VHD,
// a file of another user in a folder that others may write too, and what
// any of them led to stays as it was. Every VHD restore (chunk store,
// backup server, restic snapshot) writes its files the same way.
class PlantedVHDTest : public VHDRestoreTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant device nodes and files of other users";
    testkit::SharedPbsServer().server->ClearFaults();
    data_ = ImageBytes(64 * 1024, 41);

    cbt_vault_ = home_.SharedVault();
    home_.Put(cbt_vault_);
    cbt_item_ = EngineHome::FilesItem("Abbild", {}, cbt_vault_.ID);
    cbt_item_.BackupType = "diskimage";
    home_.Put(cbt_item_);
    auto store = cbtjobs::imgStoreFor(testkit::SharedResticRepo(testkit::TheSharedRepo()));
    ASSERT_THAT(store, IsOk());
    auto put = store->Put(data_);
    ASSERT_THAT(put, IsOk());
    imgstore::Index idx;
    idx.Item = cbt_item_.ID.String();
    idx.Volume = "C";
    idx.Chunks = {put->digest};
    idx.VolumeSize = static_cast<int64_t>(data_.size());
    cbt_snap_ = "img-planted-" + Uuid::NewRandom().String().substr(0, 8);
    ASSERT_THAT(store->WriteIndex(cbt_snap_, idx), IsOk());

    pbs_vault_ = testkit::SharedPbsVault([this](const std::string& s) { return home_.Seal(s); });
    home_.Put(pbs_vault_);
    pbs_item_ = EngineHome::FilesItem("Platten", {}, pbs_vault_.ID);
    pbs_item_.BackupType = "diskimage";
    home_.Put(pbs_item_);
    const std::string id = "planted-" + Uuid::NewRandom().String().substr(0, 8);
    testkit::StorePbsSnapshot(id, 1760000000, {{"drive-c.img.fidx", data_}});
    pbs_snap_ = "host/" + id + "/1760000000";

    restic_snap_ = ResticSnapshot(data_);
  }
  void TearDown() override { testkit::SharedPbsServer().server->ClearFaults(); }

  // One snapshot of c.img holding data per test program.
  static std::string ResticSnapshot(const std::string& data) {
    static const std::string snap = [&] {
      const testkit::SharedRepo& r = testkit::TheSharedRepo();
      auto client = restic::NewClient("", r.root + "/cache");
      EXPECT_THAT(client, IsOk());
      StringReader in(data);
      auto b = client->BackupStdin(kBg, testkit::SharedResticRepo(r), {.FileName = "c.img", .Tags = {"vhd-test"}}, in);
      EXPECT_FALSE(b.err) << b.err->message();
      return b.err ? std::string() : b.summary->SnapshotID;
    }();
    return snap;
  }

  // Every VHD restore: its name, the VHD's name and the restore into a
  // folder.
  struct Writer {
    std::string name, file;
    std::function<Result<std::string>(const std::string& folder)> restore;
  };
  std::vector<Writer> Writers(Engine& e) {
    return {
        {"chunk store", "C.vhd",
         [&e, this](const std::string& f) { return e.RestoreImageAsVHD(kBg, cbt_item_.ID, cbt_snap_, f); }},
        {"backup server", "c.vhd",
         [&e, this](const std::string& f) { return e.RestoreImageAsVHD(kBg, pbs_item_.ID, pbs_snap_, f); }},
        {"restic", "c.vhd",
         [&e, this](const std::string& f) { return e.RestoreImageAsVHD(kBg, cbt_item_.ID, restic_snap_, f); }},
    };
  }

  std::string data_;
  model::Vault cbt_vault_, pbs_vault_;
  model::ProtectedItem cbt_item_, pbs_item_;
  std::string cbt_snap_, pbs_snap_, restic_snap_;
};

TEST_F(PlantedVHDTest, WhatStoodAtTheNameIsReplacedAndWhatItLedToStays) {
  auto& e = home_.Start();
  const std::vector<Writer> writers = Writers(e);

  // A disk with a pattern, larger than the VHD.
  const std::string pattern(1 << 20, '\xee');
  ASSERT_THAT(sys::WriteFile(scratch_ / "disk.raw", pattern), IsOk());
  auto loop = testkit::LoopDevice::Attach(scratch_ / "disk.raw");
  if (!loop) GTEST_SKIP() << "no loop device here: " << loop.error().message();
  const std::string comm = sys::ReadFile("/proc/self/comm").value_or("");
  testkit::TempDir elsewhere;
  const std::string victim = elsewhere.Join("victim");
  ASSERT_THAT(sys::WriteFile(victim, "not for the image"), IsOk());

  struct Plant {
    std::string name;
    bool shared = false;  // the folder: everyone may write it (sticky)
    // Puts the thing at path.
    std::function<bool(const std::string& path)> plant;
    // What it led to is as it was.
    std::function<void()> unharmed = [] {};
    uid_t folder_owner = 0;  // another user may write a folder of theirs
  };
  for (const auto& w : writers) {
    SCOPED_TRACE(w.name);
    SystemFile system_file(true), system_new(false);
    const Plant plants[] = {
        {"link to a file of a system folder", false,
         [&](const std::string& p) { return ::symlink(system_file.path().c_str(), p.c_str()) == 0; },
         [&] {
           const std::string kept = sys::ReadFile(system_file.path()).value_or("");
           EXPECT_TRUE(kept == "a system file") << "the system file holds " << kept.size() << " bytes";
         }},
        {"dangling link into a system folder", true,
         [&](const std::string& p) { return ::symlink(system_new.path().c_str(), p.c_str()) == 0; },
         [&] { EXPECT_FALSE(sys::PathExists(system_new.path())) << "a file was made in /etc"; }},
        {"link to a block device", true,
         [&](const std::string& p) { return ::symlink(loop->path().c_str(), p.c_str()) == 0; },
         [&] { EXPECT_TRUE(sys::ReadFile(loop->path()).value_or("") == pattern) << "the device was written"; }},
        {"block device node", true,
         [&](const std::string& p) {
           struct stat st {};
           return ::stat(loop->path().c_str(), &st) == 0 && ::mknod(p.c_str(), S_IFBLK | 0600, st.st_rdev) == 0;
         },
         [&] { EXPECT_TRUE(sys::ReadFile(loop->path()).value_or("") == pattern) << "the device was written"; }},
        {"link into /proc", true, [&](const std::string& p) { return ::symlink("/proc/self/comm", p.c_str()) == 0; },
         [&] {
           const std::string now = sys::ReadFile("/proc/self/comm").value_or("");
           EXPECT_TRUE(now == comm) << "a kernel setting was written";
         }},
        {"FIFO", true, [&](const std::string& p) { return ::mkfifo(p.c_str(), 0666) == 0; }},
        {"hard link to a file elsewhere", true, [&](const std::string& p) { return ::link(victim.c_str(), p.c_str()) == 0; },
         [&] {
           const std::string kept = sys::ReadFile(victim).value_or("");
           EXPECT_TRUE(kept == "not for the image") << "the other name holds " << kept.size() << " bytes";
         }},
        {"hard link in a folder of another user", false,
         [&](const std::string& p) { return ::link(victim.c_str(), p.c_str()) == 0; },
         [&] {
           const std::string kept = sys::ReadFile(victim).value_or("");
           EXPECT_TRUE(kept == "not for the image") << "the other name holds " << kept.size() << " bytes";
         },
         4321},
        {"file of another user", true,
         [&](const std::string& p) {
           return sys::WriteFile(p, "their disk").has_value() && ::chown(p.c_str(), 4321, 8765) == 0 &&
                  ::chmod(p.c_str(), 0666) == 0;
         }},
    };
    for (const auto& c : plants) {
      SCOPED_TRACE(c.name);
      const std::string folder = scratch_ / (w.name + " " + c.name);
      ASSERT_THAT(sys::MkdirAll(folder, 0755), IsOk());
      if (c.shared) {
        ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
      }
      ASSERT_EQ(::chown(folder.c_str(), c.folder_owner, c.folder_owner), 0);
      const std::string at = folder + "/" + w.file;
      ASSERT_TRUE(c.plant(at)) << std::strerror(errno);
      auto path = w.restore(folder);
      c.unharmed();
      if (!path) {
        ADD_FAILURE() << "the restore failed: " << path.error().message();
        continue;
      }
      EXPECT_EQ(*path, at);
      struct stat st {};
      ASSERT_EQ(::lstat(at.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode)) << "still not a file of its own";
      if (!S_ISREG(st.st_mode)) continue;
      EXPECT_EQ(st.st_uid, ::geteuid()) << "a file of another user was taken over";
      EXPECT_EQ(st.st_nlink, 1u);
      ExpectVHD(at, data_, scratch_);
      EXPECT_THAT(Names(folder), ElementsAre(w.file)) << "a temporary file stayed";
    }
  }
}

// The folder the operator names is reached as the kernel would reach it,
// except through a link that another user put into a folder that everyone
// may write (sticky): that user would choose where the VHD goes. The
// operator's own link there is followed.
TEST_F(PlantedVHDTest, AFolderLinkOfAnotherUserInASharedFolderIsNotFollowed) {
  auto& e = home_.Start();
  const std::string shared = scratch_ / "shared";
  ASSERT_THAT(sys::MkdirAll(shared, 0755), IsOk());
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  for (const auto& w : Writers(e)) {
    SCOPED_TRACE(w.name);
    testkit::TempDir theirs_leads_to, mine_leads_to;
    const std::string theirs = shared + "/theirs " + w.name, mine = shared + "/mine " + w.name;
    ASSERT_EQ(::symlink(theirs_leads_to.path().c_str(), theirs.c_str()), 0);
    ASSERT_EQ(::lchown(theirs.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::symlink(mine_leads_to.path().c_str(), mine.c_str()), 0);

    for (const std::string& target : {theirs, theirs + "/below"}) {
      SCOPED_TRACE(target);
      auto refused = w.restore(target);
      ASSERT_FALSE(refused) << "written to " << *refused;
      EXPECT_THAT(refused.error().message(), HasSubstr("not followed"));
      EXPECT_THAT(Names(theirs_leads_to.path()), ElementsAre());
    }

    auto path = w.restore(mine);
    ASSERT_THAT(path, IsOk());
    EXPECT_EQ(*path, mine + "/" + w.file);
    ExpectVHD(mine_leads_to.Join(w.file), data_, scratch_);
  }
}

}  // namespace
}  // namespace corvid::engine
