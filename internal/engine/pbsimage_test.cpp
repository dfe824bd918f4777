// The image backup on backup-server vaults, against the test server: an NTFS
// volume image served as live volume C: with a scripted change journal;
// full, then read-incremental runs, the image read back, and the failures.
#include <gtest/gtest.h>

#include <atomic>

#include "crypto/crypto.h"
#include "diskimage/volume.h"
#include "engine/engine.h"
#include "engine/pbsjobs.h"
#include "pbs/client.h"
#include "sys/files.h"
#include "testing/cancel_when.h"
#include "testing/enginekit/enginekit.h"
#include "testing/enginekit/pbs.h"
#include "testing/matchers.h"
#include "testing/ntfs/ntfs_fixtures.h"
#include "testing/ntfs/platform_fakes.h"
#include "testing/tempdir.h"

namespace corvid::engine {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testkit::EngineHome;
using testkit::IsOk;
namespace nt = testkit::ntfs;
namespace di = diskimage;

// The 4 MiB chunk size (4,194,304 bytes) on which the tests base their limits for incremental
// reads.
constexpr int64_t kChunk = 4 << 20;

// A raw source that counts the bytes read from it.
class CountingReaderAt final : public di::ReaderAt {
 public:
  // The counter is shared with CountingVolumes, so it can still be read after the engine has
  // dropped the source.
  CountingReaderAt(std::shared_ptr<di::ReaderAt> inner, std::shared_ptr<std::atomic<int64_t>> n)
      : inner_(std::move(inner)), n_(std::move(n)) {}
  // Adds the bytes actually delivered, so a short read counts as short and a failed one not at
  // all.
  Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override {
    auto r = inner_->ReadAt(buf, n, off);
    if (r) *n_ += static_cast<int64_t>(*r);
    return r;
  }

 private:
  std::shared_ptr<di::ReaderAt> inner_;
  std::shared_ptr<std::atomic<int64_t>> n_;
};

// Volume C: from an image file, counting what is read from it.
class CountingVolumes final : public di::LiveVolumes {
 public:
  explicit CountingVolumes(std::string path) : path_(std::move(path)) {}
  // Only "C:" exists here. The source reads through the counter, while its close function holds
  // the file itself, which keeps it alive until it is closed.
  Result<di::VolumeSource> OpenVolumeVSS(std::string_view volume) override {
    if (volume != "C:") return Unexpected(Errorf("Laufwerk %s gibt es nicht", volume));
    CORVID_ASSIGN_OR_RETURN(auto file, di::FileReaderAt::Open(path_));
    auto counted = std::make_shared<CountingReaderAt>(file, read);
    return di::VolumeSource::New(counted, [file]() -> Result<void> { return file->Close(); });
  }
  // The backup paths under test have no use for this call; the error makes a stray call show up as
  // a failed job.
  Result<di::CaptureSummary> CaptureVolume(const Context&, std::string_view, std::string_view,
                                           const di::ProgressFunc&) override {
    return Unexpected(Error("not here"));
  }
  Result<di::DiskSource> OpenPhysicalDisk(int) override { return Unexpected(Error("not here")); }
  Result<di::DiskSource> OpenPhysicalDiskVSS(int disk, const std::vector<int>&) override {
    // A disk number not entered in disks makes at() throw, so a test must fill the map before the
    // backup. Reads from disks are not counted.
    return di::OpenDiskFile(disks.at(disk));
  }
  std::shared_ptr<std::atomic<int64_t>> read = std::make_shared<std::atomic<int64_t>>(0);
  std::map<int, std::string> disks;

 private:
  std::string path_;
};

// The SHA-256 of what is written, in hex.
class HashWriter final : public Writer {
 public:
  Result<void> Write(std::string_view data) override {
    h_.Update(data);
    return {};
  }
  // Finishes the hash, so it is called once, after the last write.
  std::string hex() { return pbs::DigestHex(h_.Finish()); }

 private:
  crypto::Sha256Hasher h_;
};

// The volume as an image holds it (free clusters as zeros), hashed.
std::string imageSha(const std::string& path) {
  auto src = di::OpenVolumeFile(path);
  EXPECT_THAT(src, IsOk());
  HashWriter w;
  // If the image cannot be opened, the failure is already recorded and the hash of no data comes
  // back, instead of a crash on an empty result.
  if (src) {
    EXPECT_THAT(src->StreamImage(Context::Background(), w), IsOk());
  }
  return w.hex();
}

// Hashes the raw bytes as they are, unlike imageSha, which reads free clusters as zeros.
std::string sha(const std::string& data) { return pbs::DigestHex(crypto::Sha256(data)); }

// Each test gets its own engine, volume copy and item, but the backup server is shared, so checks
// on snapshots go by backup_id_ and faults are cleared before and after.
class PbsImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the NTFS tools the test is skipped before anything is set up, and TearDown must cope
    // with that.
    const std::string missing = nt::MissingTools({"mkntfs", "ntfscp", "ntfsls"});
    if (!missing.empty()) GTEST_SKIP() << missing;
    auto fixture = nt::Volume("plain-4096");
    if (!fixture) GTEST_SKIP() << fixture.error().message();
    image_ = dir_.Join("c.img");
    auto bytes = sys::ReadFile(*fixture);
    ASSERT_THAT(bytes, IsOk());
    // The tests work on a copy, because one of them writes into the image and the fixture must
    // stay as it was.
    ASSERT_THAT(sys::WriteFile(image_, *bytes), IsOk());
    volumes_ = std::make_unique<CountingVolumes>(image_);
    // The starting point that the first backup can save: journal 7 at position 100, with no
    // changes.
    journal_.Set("C:", usn::State{.JournalID = 7, .NextUSN = 100}, {});

    testkit::SharedPbsServer().server->ClearFaults();
    // The secrets are sealed with this home's own store, so that the engine under test can open
    // them.
    vault_ = testkit::SharedPbsVault([this](const std::string& s) { return home_.Seal(s); });
    home_.Put(vault_);
    // A random ID keeps the item apart from those of other tests on the shared server.
    item_.ID = Uuid::NewRandom();
    item_.Name = "Image " + item_.ID.String().substr(0, 8);
    item_.VaultID = vault_.ID;
    item_.Enabled = true;
    item_.BackupType = "diskimage";
    item_.DiskImage = model::DiskImageCfg{};
    item_.DiskImage->Volumes = {"C:"};
    home_.Put(item_);
    backup_id_ = pbsBackupID(item_);
    Options o;
    // The engine takes its time from now_, which lets a test choose each snapshot's time and thus
    // its ID in advance.
    o.now = [this] { return Time::Unix(now_.load()); };
    // The engine gets plain pointers here; the fixture stays the owner of the volumes and the
    // journal.
    o.volumes = volumes_.get();
    o.journal = &journal_;
    home_.Start(std::move(o));
  }
  void TearDown() override { testkit::SharedPbsServer().server->ClearFaults(); }

  testkit::PbsServer& server() { return *testkit::SharedPbsServer().server; }

  // Runs one backup at time t and resets the read counter first, so the counter covers this run
  // alone. Each run of an item needs a time of its own, as the time is part of the snapshot ID.
  JobResult backupAt(int64_t t, const Context& ctx = Context::Background()) {
    now_ = t;
    *volumes_->read = 0;
    return home_.engine().Backup(ctx, item_.ID);
  }

  // The image of archive in snapshot t, read back with four fetches at once.
  std::string restoreAt(int64_t t, const std::string& archive = "drive-c.img.fidx") {
    pbs::ClientOptions opts;
    opts.download_streams = 4;
    pbs::Client c(testkit::SharedPbsConfig(), opts);
    // EXPECT is used here because the ASSERT macros need a function that returns void. A missing
    // index returns an empty string, which equals no hash.
    EXPECT_THAT(c.OpenReader("host", backup_id_, t), IsOk());
    auto idx = c.DownloadFIDX(archive);
    EXPECT_THAT(idx, IsOk());
    if (!idx) return "";
    HashWriter out;
    EXPECT_THAT(c.RestoreImage(*idx, out), IsOk());
    return out.hex();
  }

  // The inode of a path on the image (ntfsls).
  uint64_t inodeOf(const std::string& path) {
    // Paths are compared as ntfsls lists them, without a leading slash. An unknown path records a
    // failure and gives 0.
    auto entries = nt::NtfsLs(image_);
    EXPECT_THAT(entries, IsOk());
    if (!entries) return 0;
    for (const auto& e : *entries) {
      if (e.Path == path) return e.Inode;
    }
    ADD_FAILURE() << path << " not on the volume";
    return 0;
  }

  // Asks the server itself and not the engine, so it also finds a snapshot that the engine did not
  // report.
  std::vector<std::string> snapshotsOfItem() {
    pbs::Client c(testkit::SharedPbsConfig());
    auto list = c.ListSnapshots(Context::Background());
    EXPECT_THAT(list, IsOk());
    std::vector<std::string> out;
    if (list) {
      for (const auto& s : *list) {
        if (s.BackupID == backup_id_) out.push_back(s.ID());
      }
    }
    return out;
  }

  int64_t allocatedBytes() {
    auto src = di::OpenVolumeFile(image_);
    EXPECT_THAT(src, IsOk());
    // The size a full read must report: allocated clusters, at most the volume's cluster count,
    // times the cluster size. With 4096-byte clusters, 1000 allocated ones would give 4,096,000
    // bytes.
    return src ? src->Alloc()->BytesPerCluster *
                     std::min(src->Alloc()->ClusterCount, src->Alloc()->AllocatedClusters())
               : 0;
  }

  // The order matters: home_ comes after volumes_ and journal_ and is therefore destroyed before
  // them, so the engine never outlives what its options point to.
  testkit::TempDir dir_;
  std::string image_;
  std::unique_ptr<CountingVolumes> volumes_;
  nt::ScriptedJournal journal_;
  EngineHome home_;
  model::Vault vault_;
  model::ProtectedItem item_;
  std::string backup_id_;
  std::atomic<int64_t> now_{1700500000};
};

TEST_F(PbsImageTest, FullThenChangedChunksOnlyAndADeletedPreviousSnapshotReadsFully) {
  const int64_t t1 = 1700500000, t2 = t1 + 600, t3 = t2 + 600;
  const std::string before = imageSha(image_);
  // The raw bytes serve to count changed chunks later; the hash, with free clusters as zeros, is
  // what a restored image must match.
  const std::string raw_before = *sys::ReadFile(image_);

  // First run: everything allocated is read.
  JobResult r1 = backupAt(t1);
  ASSERT_FALSE(r1.err) << r1.err->message();
  EXPECT_EQ(r1.record.Status, "success");
  EXPECT_EQ(r1.record.SnapshotID, "host/" + backup_id_ + "/" + std::to_string(t1));
  EXPECT_FALSE(r1.record.ReadIncremental);
  EXPECT_EQ(r1.record.BytesRead, allocatedBytes());
  EXPECT_EQ(r1.record.FilesNew, 1);
  // The counter can exceed the reported bytes, since it sees every read through the source and not
  // just the image data.
  EXPECT_GE(*volumes_->read, allocatedBytes());
  EXPECT_EQ(restoreAt(t1), before);

  // One file rewritten, and the journal names it.
  auto fresh = dir_.Join("large.bin");
  ASSERT_THAT(sys::WriteFile(fresh, std::string(300000, 'Z')), IsOk());
  ASSERT_THAT(nt::Run({"ntfscp", "-f", image_, fresh, "/Dir/Sub/large.bin"}), IsOk());
  // The change at 150 lies between the saved position 100 and the new end 200, in the same journal
  // 7, so the next run can rely on the journal. The inodes are looked up after the file was
  // written.
  journal_.Set("C:", usn::State{.JournalID = 7, .NextUSN = 200},
               {{150, usn::Change{.FileRef = inodeOf("Dir/Sub/large.bin"), .ParentRef = inodeOf("Dir/Sub")}}});
  const std::string after = imageSha(image_);
  // Without a real difference, the restore check after the second run would prove nothing.
  ASSERT_NE(after, before);
  const std::string raw_after = *sys::ReadFile(image_);
  int64_t changed_chunks = 0;
  // Compares the two images chunk by chunk; compare stops at the end of the strings, so a shorter
  // last chunk works too.
  for (size_t off = 0; off < raw_after.size(); off += kChunk) {
    changed_chunks += raw_before.compare(off, kChunk, raw_after, off, kChunk) != 0 ? 1 : 0;
  }

  JobResult r2 = backupAt(t2);
  ASSERT_FALSE(r2.err) << r2.err->message();
  EXPECT_EQ(r2.record.Status, "success");
  EXPECT_TRUE(r2.record.ReadIncremental);
  // Only the chunks under the file, its folder's index, the MFT and the
  // changed bitmap bytes are read: a few of the volume's 16.
  EXPECT_GE(r2.record.BytesRead, changed_chunks * kChunk);
  EXPECT_LE(r2.record.BytesRead, 4 * kChunk);
  // Allows four chunks plus 1 MiB, 17,825,792 bytes in all, for reads that are not part of the
  // reported image data.
  EXPECT_LT(*volumes_->read, 4 * kChunk + (1 << 20));
  EXPECT_LT(*volumes_->read, allocatedBytes() / 2);
  // The restored image must be complete although few chunks were read, so the rest has to come
  // from the previous snapshot.
  EXPECT_EQ(restoreAt(t2), after);

  // The snapshot the state names is gone: the next run reads everything.
  pbs::Client admin(testkit::SharedPbsConfig());
  ASSERT_THAT(admin.DeleteSnapshot(Context::Background(), "host", backup_id_, t2), IsOk());
  // The journal alone would allow an incremental run, as it continues from 200 without changes.
  // Only the deleted snapshot can force the full read.
  journal_.Set("C:", usn::State{.JournalID = 7, .NextUSN = 300}, {});
  JobResult r3 = backupAt(t3);
  ASSERT_FALSE(r3.err) << r3.err->message();
  EXPECT_FALSE(r3.record.ReadIncremental);
  EXPECT_EQ(r3.record.BytesRead, allocatedBytes());
  EXPECT_GE(*volumes_->read, allocatedBytes());
  EXPECT_EQ(restoreAt(t3), after);
}

TEST_F(PbsImageTest, AJournalThatCannotVouchForEveryChangeMeansAFullRead) {
  const int64_t t1 = 1700600000;
  JobResult r1 = backupAt(t1);
  ASSERT_FALSE(r1.err) << r1.err->message();
  struct Case {
    std::string name;
    usn::State state;
  };
  int64_t t = t1;
  // The rows build on each other. First the ID changes from the saved 7 to 8. That run saves
  // position 200, and the second row keeps ID 8 but starts at 450, so the records from 200 to 449
  // are missing.
  for (const Case& tc : std::vector<Case>{{"a new journal", {.JournalID = 8, .NextUSN = 200}},
                                         {"records dropped since the saved point",
                                          {.JournalID = 8, .NextUSN = 500, .LowestValidUSN = 450}}}) {
    SCOPED_TRACE(tc.name);
    journal_.Set("C:", tc.state, {});
    t += 600;
    JobResult r = backupAt(t);
    ASSERT_FALSE(r.err) << r.err->message();
    EXPECT_FALSE(r.record.ReadIncremental);
    EXPECT_EQ(r.record.BytesRead, allocatedBytes());
  }
  // The journal of the last run still stands: incremental again.
  JobResult r = backupAt(t + 600);
  ASSERT_FALSE(r.err) << r.err->message();
  // The last run saved position 500, which is not below the lowest valid 450, so nothing is
  // missing and the journal can be used again.
  EXPECT_TRUE(r.record.ReadIncremental);
}

// Each failure ends the row with its status and text and leaves no
// snapshot; settings that yield no client end the job before it connects,
// and a snapshot the server does not let finish ends it at the finish.
TEST_F(PbsImageTest, FailuresEndTheRowAndLeaveNoSnapshot) {
  using Kind = testkit::PbsFault::Kind;
  struct Case {
    std::string name;
    std::function<void(model::Vault&)> vault;  // changes to the vault
    std::optional<testkit::PbsFault> fault;
    bool cancel = false;
    std::string status;
    // Only the start of the text is compared, since the rest may come from the transport. In "C::"
    // the first colon belongs to the drive name, the second to the message.
    std::string error_start;
    std::string log_line = "";  // a line the job log must hold
    // False for rows that must end without any request recorded by the server: nothing listens
    // where the client connects, or no client settings could be made.
    bool reaches_server = true;
  };
  const std::vector<Case> cases = {
      {"server down", [](model::Vault& v) { v.PBS->Port = 1; }, {}, false, "error",
       "PBS-Backup von C:: PBS TLS-Verbindung: ", "", false},
      {"token refused", [&](model::Vault& v) { v.PBS->TokenSealed = home_.Seal("wrong"); }, {}, false, "error",
       "PBS-Backup von C:: PBS-Upgrade abgelehnt: HTTP/1.1 401"},
      {"500 on a chunk", {}, testkit::PbsFault{.path = "/fixed_chunk", .status = 500, .body = "Platte voll"}, false,
       "error", "PBS-Backup von C:: PBS POST /fixed_chunk: HTTP 500 – Platte voll"},
      {"connection dropped mid-upload", {}, testkit::PbsFault{.path = "/fixed_chunk", .kind = Kind::kDrop, .skip = 2},
       false, "error", "PBS-Backup von C:: PBS-Sitzung: "},
      {"cancelled mid-upload", {},
       testkit::PbsFault{.path = "/fixed_chunk", .kind = Kind::kDelay, .skip = 1, .times = -1,
                         .delay = std::chrono::milliseconds(300)},
       true, "cancelled", "cancelled"},
      {"token cannot be unsealed", [](model::Vault& v) { v.PBS->TokenSealed = std::string(64, 'x'); }, {}, false,
       "error", "PBS-Token entsiegeln: ", "FEHLER: PBS-Konfiguration/Token: PBS-Token entsiegeln: ", false},
      {"no backup-server settings", [](model::Vault& v) { v.PBS.reset(); }, {}, false, "error",
       "vault \"Backup-Server\" hat keine PBS-Konfiguration",
       "FEHLER: PBS-Konfiguration/Token: vault \"Backup-Server\" hat keine PBS-Konfiguration\n", false},
      {"manifest refused", {},
       testkit::PbsFault{.path = "/blob", .query_contains = "index.json.blob", .status = 500, .body = "Platte voll"},
       false, "error", "PBS-Abschluss: ", "FEHLER: PBS-Abschluss: "},
      {"finish refused", {}, testkit::PbsFault{.path = "/finish", .status = 500, .body = "Platte voll"}, false,
       "error", "PBS-Abschluss: ", "FEHLER: PBS-Abschluss: "},
  };
  int64_t t = 1700700000;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each row changes a fresh copy, so one row's broken settings do not carry over into the next.
    model::Vault v = vault_;
    if (tc.vault) tc.vault(v);
    home_.Put(v);
    server().ClearFaults();
    // The requests are cleared as well, because both the canceller and the reaches_server check
    // look at this row's requests only.
    server().ClearRequests();
    if (tc.fault) server().AddFault(*tc.fault);
    auto cc = WithCancel(Context::Background());
    JobResult r;
    {
      // The canceller fires once the first chunk request has been seen, so the stop falls into the
      // upload. The inner block ends it before the checks begin.
      std::optional<testkit::CancelWhen> canceller;
      if (tc.cancel) {
        canceller.emplace([&] { return testkit::CountRequests(server().Requests(), "POST", "/fixed_chunk") >= 1; },
                          cc.cancel);
      }
      // t is advanced in the call itself and keeps the new value, which the check of the snapshot
      // folder below relies on.
      r = backupAt(t += 600, cc.ctx);
    }
    EXPECT_EQ(r.record.Status, tc.status);
    EXPECT_THAT(r.record.Error, StartsWith(tc.error_start));
    // The stored row must agree with the record handed back to the caller, in status as well as
    // text.
    EXPECT_EQ(home_.Row(r.record.ID)->Status, tc.status);
    EXPECT_EQ(home_.Row(r.record.ID)->Error, r.record.Error);
    if (!tc.log_line.empty()) {
      // The "] " ties the text to the start of a message, right after the log line's prefix.
      EXPECT_THAT(sys::ReadFile(r.record.LogFile).value_or(""), HasSubstr("] " + tc.log_line));
    }
    EXPECT_EQ(server().Requests().empty(), !tc.reaches_server);
    ASSERT_TRUE(r.err.has_value());
    EXPECT_TRUE(r.record.SnapshotID.empty());
    server().ClearFaults();
    // The server may still be dropping the broken session when the job returns; without this wait
    // the checks below could find its remains.
    ASSERT_TRUE(server().WaitIdle(std::chrono::seconds(10)));
    EXPECT_TRUE(snapshotsOfItem().empty());
    EXPECT_FALSE(sys::PathExists(server().SnapshotDir("host", backup_id_, t)));
  }
  home_.Put(vault_);
}

TEST_F(PbsImageTest, AppendOnlyVaultsProtectTheSnapshotAndWarnWhenRefused) {
  vault_.AppendOnly = true;
  home_.Put(vault_);
  JobResult ok = backupAt(1700800000);
  ASSERT_FALSE(ok.err) << ok.err->message();
  EXPECT_EQ(ok.record.Status, "success");
  // The server's marker file shows that the protection really arrived, not just that the job
  // reported success.
  EXPECT_TRUE(sys::PathExists(server().SnapshotDir("host", backup_id_, 1700800000) + "/.protected"));

  // Refuses only the protection, which comes after the finish. The job therefore ends as "warning"
  // without an error, and the record still names the snapshot.
  server().AddFault({.path = "/protected", .status = 403, .body = "permission check failed"});
  JobResult warn = backupAt(1700800600);
  ASSERT_FALSE(warn.err) << warn.err->message();
  EXPECT_EQ(warn.record.Status, "warning");
  EXPECT_THAT(warn.record.Error, HasSubstr("PBS-Snapshot konnte nicht als geschützt markiert werden"));
  EXPECT_EQ(warn.record.SnapshotID, "host/" + backup_id_ + "/1700800600");
  EXPECT_FALSE(sys::PathExists(server().SnapshotDir("host", backup_id_, 1700800600) + "/.protected"));
}

TEST_F(PbsImageTest, SelectionsWithoutMediaAndBlockImagesAreRefused) {
  // No volumes and no whole disk selected: the job must fail with its own text instead of making
  // an empty snapshot.
  item_.DiskImage->Volumes = {};
  home_.Put(item_);
  JobResult none = backupAt(1700900000);
  EXPECT_EQ(none.record.Status, "error");
  EXPECT_EQ(none.record.Error, "Disk-Image-Sicherung \"" + item_.Name + "\" hat keine Laufwerke ausgewählt");
  EXPECT_TRUE(none.err.has_value());

  // The same item now takes the "linuximage" branch of the dispatch, which refuses it before any
  // client is made.
  item_.BackupType = "linuximage";
  item_.LinuxImage = model::LinuxImageCfg{};
  item_.LinuxImage->Device = "/dev/sdb";
  home_.Put(item_);
  JobResult block = backupAt(1700900600);
  EXPECT_EQ(block.record.Status, "error");
  EXPECT_THAT(block.record.Error, HasSubstr("Proxmox-Backup-Server"));
  EXPECT_TRUE(block.err.has_value());
  EXPECT_TRUE(snapshotsOfItem().empty());
}

TEST_F(PbsImageTest, AWholeGptDiskIsReadWholeEvenWhenIncremental) {
  auto disk = nt::Volume("disk");
  if (!disk) GTEST_SKIP() << disk.error().message();
  // Must be set before the backup, since the fake looks the disk number up here.
  volumes_->disks[0] = *disk;
  item_.DiskImage->Volumes = {};
  item_.DiskImage->WholeDisk = true;
  item_.DiskImage->PhysicalDisk = 0;
  home_.Put(item_);
  const std::string bytes = *sys::ReadFile(*disk);
  JobResult r1 = backupAt(1701000000);
  ASSERT_FALSE(r1.err) << r1.err->message();
  EXPECT_FALSE(r1.record.ReadIncremental);
  JobResult r2 = backupAt(1701000600);
  ASSERT_FALSE(r2.err) << r2.err->message();
  // Incremental and read in full at once: the run builds on the previous snapshot, yet BytesRead
  // equals the size of the whole disk file.
  EXPECT_TRUE(r2.record.ReadIncremental);
  EXPECT_EQ(r2.record.BytesRead, static_cast<int64_t>(bytes.size()));
  // Nothing changed between the two runs, so no new data was added although all of it was read.
  EXPECT_EQ(r2.record.BytesAdded, 0);
  // Compared with the hash of the raw file, because a whole-disk image keeps every byte, free
  // space included.
  EXPECT_EQ(restoreAt(1701000600, "disk0.img.fidx"), sha(bytes));
}

}  // namespace
}  // namespace corvid::engine
