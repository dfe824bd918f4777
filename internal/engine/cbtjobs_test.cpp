// Volume images into the chunk store through the engine's backup job, over
// NTFS image files served as live volumes and a scripted change journal,
// and the store's upkeep: retention per volume, maintenance, deep verify.
#include <cctype>
#include <filesystem>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "crypto/crypto.h"
#include "engine/cbtjobs.h"
#include "imgcbt/state.h"
#include "imgstore/keep.h"
#include "testing/background.h"
#include "testing/enginekit/enginekit.h"
#include "testing/fileinfo.h"
#include "testing/matchers.h"
#include "testing/memlimit.h"
#include "testing/noise.h"
#include "testing/ntfs/ntfs_fixtures.h"
#include "testing/ntfs/platform_fakes.h"

namespace corvid::engine {
namespace {

namespace fs = std::filesystem;
namespace nt = testkit::ntfs;
using imgstore::kChunkSize;
using testkit::EngineHome;
using testkit::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

using testkit::kBg;
// The scripted changes name this folder beside the changed file: NTFS keeps names and sizes in the
// folder's index too, so writing a file can change the folder's own record.
constexpr uint64_t kRootDir = 5;  // MFT record of the root folder

// Whole images are compared through this 64-character text, so a check deals with short strings
// rather than many MiB.
std::string sha(const std::string& data) { return base::HexEncode(crypto::Sha256(data)); }

// The scripted journal, or none at all while off.
class SwitchedJournal final : public usn::Journal {
 public:
  // The flag is looked at on each call, so a test can take the journal away between two runs of
  // the same engine.
  Result<usn::State> Query(std::string_view v) override { return off ? Unexpected(usn::ErrNotWindows) : scripted.Query(v); }
  // Goes through Query, so the switch covers both ways of asking for the journal state.
  Result<usn::State> QueryEnsure(std::string_view v) override { return Query(v); }
  // Not governed by the switch: it answers from the script even while off is set.
  Result<std::vector<usn::Change>> ScanSince(std::string_view v, uint64_t id, int64_t from, int64_t max) override {
    return scripted.ScanSince(v, id, from, max);
  }
  // Called again between runs to move the journal on; the engine holds a pointer to this object
  // and sees the new script at its next query.
  void Set(const std::string& volume, usn::State state, std::vector<nt::ScriptedJournal::Entry> entries) {
    scripted.Set(volume, state, std::move(entries));
  }
  nt::ScriptedJournal scripted;
  bool off = false;
};

// Forwards to the recording bus and cancels the job once a chosen progress
// message went out.
class CancellingBus final : public model::Bus {
 public:
  CancellingBus(std::shared_ptr<testkit::RecordingBus> to, std::string message)
      : to_(std::move(to)), message_(std::move(message)) {}
  void JobDone(const model::JobRecord& job) override { to_->JobDone(job); }
  // The recorder gets the message before Cancel is called, so it is on record whatever the
  // cancellation sets off. The chosen text must equal the whole first entry of CurrentFiles; a
  // mere prefix does not match.
  void JobProgress(const model::Progress& p) override {
    to_->JobProgress(p);
    if (engine != nullptr && !p.CurrentFiles.empty() && p.CurrentFiles[0] == message_) engine->Cancel(p.JobID);
  }
  // Not owned. The bus has to exist before the engine it cancels, so this stays null until start()
  // fills it in; messages up to then are just forwarded.
  Engine* engine = nullptr;

 private:
  std::shared_ptr<testkit::RecordingBus> to_;
  std::string message_;
};

class ChunkStoreImageTest : public ::testing::Test {
 protected:
  // Without the NTFS command line tools no volume can be built, so the tests of this fixture are
  // skipped rather than failed.
  void SetUp() override {
    if (auto m = nt::MissingTools({"mkntfs", "ntfscp"}); !m.empty()) GTEST_SKIP() << m;
    vault_ = home_.LocalVault("Platten", home_.Join("vault"), "image-pw");
    vault_.Initialized = true;
    ASSERT_THAT(sys::MkdirAll(vault_.Local->Path, 0700), IsOk());
    home_.Put(vault_);
    item_ = EngineHome::FilesItem("Server", {}, vault_.ID);
    item_.BackupType = "diskimage";
    item_.DiskImage = model::DiskImageCfg{};
    item_.DiskImage->Volumes = {"C:"};
    home_.Put(item_);
    home_.Settings([](model::Settings& s) { s.DiskImageIncremental = true; });
    // Spelled out here, not asked of the engine: the tests open the store by this path and so also
    // check where the job put it. A change of the repository layout must be followed here.
    repo_.Location = vault_.Local->Path + "/repos/" + vault_.ID.String();
    repo_.Password = "image-pw";
    // The store is a sibling of the repository folder, with the suffix on its name, not a folder
    // inside it.
    root_ = repo_.Location + "_cbtimages";
  }

  // A fresh NTFS volume (sparse) holding a big file.
  std::string makeVolume(const std::string& name, int64_t mib = 12, int64_t big_mib = 1) {
    // Returns a value, so it can use only EXPECT here; a failing step is recorded and the
    // remaining ones still run. The default of 12 MiB is three chunks of 4 MiB.
    const std::string img = home_.Join(name + ".img");
    // An empty file extended by resize_file takes up hardly any disk space where the file system
    // supports holes.
    EXPECT_THAT(sys::WriteFile(img, ""), IsOk());
    fs::resize_file(img, static_cast<uintmax_t>(mib) << 20);
    // -F lets mkntfs work on a plain file instead of a device, -f skips zeroing the volume, and -T
    // writes a fixed time in place of the current one. The cluster size is pinned at 4096 bytes so
    // it does not depend on the volume size.
    EXPECT_THAT(nt::Run({"mkntfs", "-F", "-q", "-f", "-T", "-c", "4096", img}), IsOk());
    // Noise rather than zeros: a zero position has an empty entry in the index and no chunk, so a
    // file of zeros would leave little to store.
    copyIn(img, "/big.bin", testkit::Noise(static_cast<size_t>(big_mib) << 20, 1));
    copyIn(img, "/note.txt", "first\n");
    return img;
  }
  // ntfscp copies from a host file, so the bytes pass through src.bin, overwritten on each call. A
  // failed ASSERT leaves this helper only; the calling test goes on.
  void copyIn(const std::string& img, const std::string& path, const std::string& bytes) {
    const std::string src = home_.Join("src.bin");
    ASSERT_THAT(sys::WriteFile(src, bytes), IsOk());
    ASSERT_THAT(nt::Run({"ntfscp", "-f", img, src, path}), IsOk());
  }
  // The volume as an image holds it.
  static std::string streamOf(const std::string& img) {
    // The expected bytes come from the volume reader, not from the raw file, so a test compares an
    // image with what StreamImage delivers for the same volume.
    auto src = diskimage::OpenVolumeFile(img);
    EXPECT_THAT(src, IsOk());
    StringWriter w;
    EXPECT_THAT(src->StreamImage(kBg, w), IsOk());
    return w.str();
  }
  // Opens the volume afresh, so a file must be copied in before it is looked up. Paths have no
  // leading slash here (note.txt), while copyIn takes them with one (/note.txt).
  static uint64_t refOf(const std::string& img, const std::string& path) {
    auto src = diskimage::OpenVolumeFile(img);
    auto list = src->Reader.List();
    for (const auto& e : *list) {
      if (e.Path == path) return e.Ref;
    }
    ADD_FAILURE() << path << " not on the volume";
    return 0;
  }

  // The engine options get raw pointers to the volumes and the journal, so both are fixture
  // members that outlast this call. Each test calls this once its journal is scripted.
  Engine& start(std::map<std::string, std::string> volumes, const std::string& cancel_after = "") {
    volumes_ = std::make_unique<nt::ImageVolumes>(std::move(volumes), std::map<int, std::string>{});
    Options o;
    o.volumes = volumes_.get();
    o.journal = &journal_;
    std::shared_ptr<CancellingBus> cancelling;
    if (!cancel_after.empty()) {
      cancelling = std::make_shared<CancellingBus>(home_.bus, cancel_after);
      // Must be set before Start, which builds the engine that reports to this sink.
      home_.sink = cancelling;
    }
    Engine& e = home_.Start(std::move(o));
    // Has to happen before a backup begins: with a null engine the chosen message would go by
    // without cancelling anything.
    if (cancelling) cancelling->engine = &e;
    return e;
  }
  imgstore::Store store() { return *Engine::imgStoreFor(repo_); }
  // Opens the store anew and reads index and chunks from disk, so the result rests on what the job
  // left there, not on anything held in memory.
  std::string reassemble(const std::string& name) {
    auto s = store();
    auto idx = s.ReadIndex(name);
    EXPECT_THAT(idx, IsOk());
    StringWriter w;
    EXPECT_THAT(s.Reassemble(kBg, *idx, w), IsOk());
    return w.str();
  }
  // The volume is named without its colon (C), unlike in the item's volume list (C:). A volume
  // with no saved state is no error: it comes back with found false.
  imgcbt::LoadedState state(const std::string& volume) {
    auto l = imgcbt::LoadState(root_, item_.ID.String(), volume);
    EXPECT_THAT(l, IsOk());
    return l ? *l : imgcbt::LoadedState{};
  }
  // A log that cannot be read gives an empty text, so the substring checks fail with a message
  // instead of the test crashing.
  std::string log(const model::JobRecord& r) { return sys::ReadFile(r.LogFile).value_or(""); }

  EngineHome home_;
  model::Vault vault_;
  model::ProtectedItem item_;
  restic::Repo repo_;
  std::string root_;
  SwitchedJournal journal_;
  std::unique_ptr<nt::ImageVolumes> volumes_;
};

TEST_F(ChunkStoreImageTest, AnIncrementalRunReadsOnlyChangedChunksAndBothImagesReassemble) {
  // 40 MiB make about ten positions of 4 MiB, enough for the 12 MiB file to leave a clear gap
  // between a full and an incremental read.
  const std::string img = makeVolume("c", 40, 12);
  journal_.Set("C:", usn::State{.JournalID = 7, .NextUSN = 100, .LowestValidUSN = 0}, {});
  Engine& e = start({{"C:", img}});
  // Taken before the volume is changed below; the first image is checked against it again after
  // the second run.
  const std::string first_stream = streamOf(img);
  const int64_t positions = imgstore::NumChunks(static_cast<int64_t>(first_stream.size()));

  JobResult full = e.Backup(kBg, item_.ID);
  ASSERT_FALSE(full.err) << full.err->message();
  EXPECT_EQ(full.record.Status, "success");
  EXPECT_THAT(full.record.SnapshotID, StartsWith("img-" + item_.ID.String().substr(0, 8) + "-C-"));
  EXPECT_FALSE(full.record.ReadIncremental);
  EXPECT_EQ(full.record.FilesNew, 1);
  // A full read is counted in whole chunks over all positions, the zero ones included.
  EXPECT_EQ(full.record.BytesRead, positions * kChunkSize);
  EXPECT_GE(full.record.BytesAdded, 3 * kChunkSize) << "the 12 MiB file fills at least three chunks";
  EXPECT_TRUE(sha(reassemble(full.record.SnapshotID)) == sha(first_stream));
  imgcbt::LoadedState st = state("C");
  ASSERT_TRUE(st.found);
  EXPECT_EQ(st.state.Snapshot, full.record.SnapshotID);
  EXPECT_EQ(st.state.USNJournalID, 7u);
  // The saved position is the journal's next number at the first run; the second run has to look
  // for changes from 100 on.
  EXPECT_EQ(st.state.USNNextUSN, 100);
  const std::string last_full = st.state.LastFull;
  ASSERT_THAT(Time::ParseRFC3339(last_full), IsOk());
  EXPECT_THAT(last_full, ::testing::EndsWith("Z"));
  const std::string text = log(full.record);
  EXPECT_THAT(text, HasSubstr("Disk-Image-Sicherung (read-inkrementell): \"Server\""));
  EXPECT_THAT(text, HasSubstr("Laufwerk C: fertig: Snapshot " + full.record.SnapshotID));
  EXPECT_THAT(text, HasSubstr("FERTIG: 1 Laufwerk(e)"));

  // A small file changed and a new one written; the journal names both.
  copyIn(img, "/note.txt", "second version, a little longer\n");
  // Both copies come before the stream is taken and before refOf is called, since new.bin has no
  // MFT record until it is written.
  copyIn(img, "/new.bin", testkit::Noise(3 << 20, 2));
  const std::string second_stream = streamOf(img);
  // Same journal ID, and the lowest number still held (50) is below the saved 100, so nothing
  // since the last run is lost and the state can be used. The entries 100 and 101 lead up to the
  // new next number 102.
  journal_.Set("C:", usn::State{.JournalID = 7, .NextUSN = 102, .LowestValidUSN = 50},
               {{100, {refOf(img, "note.txt"), kRootDir}}, {101, {refOf(img, "new.bin"), kRootDir}}});

  JobResult inc = e.Backup(kBg, item_.ID);
  ASSERT_FALSE(inc.err) << inc.err->message();
  EXPECT_TRUE(inc.record.ReadIncremental);
  // Counts the positions whose bytes really differ. It is the lower bound for the read: fewer
  // chunks read would mean a change was missed.
  int64_t differing = 0;
  for (int64_t i = 0; i < positions; ++i) {
    differing += first_stream.compare(i * kChunkSize, kChunkSize, second_stream, i * kChunkSize, kChunkSize) != 0;
  }
  const int64_t read = inc.record.BytesRead / kChunkSize;
  EXPECT_GE(read, differing);
  EXPECT_LT(read, positions) << "the unchanged big file was read again";
  // With ten positions, for example, at most seven may be read.
  EXPECT_LE(read, positions - 3) << "at least the unchanged 12 MiB stay unread";
  EXPECT_TRUE(sha(reassemble(inc.record.SnapshotID)) == sha(second_stream));
  // The older image is checked once more because both share one store: the second run must leave
  // the chunks the first index names as they were.
  EXPECT_TRUE(sha(reassemble(full.record.SnapshotID)) == sha(first_stream));
  st = state("C");
  EXPECT_EQ(st.state.Snapshot, inc.record.SnapshotID);
  EXPECT_EQ(st.state.USNNextUSN, 102);
  EXPECT_EQ(st.state.LastFull, last_full) << "an incremental run keeps the time of the last full read";

  // The listing shows both, newest first, with the Part's record fields.
  auto snaps = e.Snapshots(kBg, item_.ID);
  ASSERT_THAT(snaps, IsOk());
  ASSERT_EQ(snaps->size(), 2u);
  EXPECT_EQ((*snaps)[0].ID, inc.record.SnapshotID);
  EXPECT_EQ((*snaps)[0].ShortID, inc.record.SnapshotID.substr(inc.record.SnapshotID.size() - 8));
  EXPECT_THAT((*snaps)[0].Paths, ElementsAre("C:"));
  EXPECT_EQ((*snaps)[0].Summary->TotalBytesProcessed, first_stream.size());
}

// Each state that cannot be trusted (or does not fit the volume) means a
// full read and a correct image, never a failed backup.
TEST_F(ChunkStoreImageTest, UntrustedStatesMeanAFullRead) {
  const std::string img = makeVolume("c");
  const usn::State journal{.JournalID = 7, .NextUSN = 100, .LowestValidUSN = 0};
  journal_.Set("C:", journal, {});
  Engine& e = start({{"C:", img}});
  JobResult base = e.Backup(kBg, item_.ID);
  ASSERT_FALSE(base.err) << base.err->message();
  // The state of a good run is the starting point of every case, so no case builds on what the one
  // before it saved.
  const imgcbt::LoadedState good = state("C");
  ASSERT_TRUE(good.found);
  const std::string stream = streamOf(img);
  const int64_t positions = imgstore::NumChunks(static_cast<int64_t>(stream.size()));
  // Needed to find the state file itself, since one case replaces it with text that SaveState
  // would not produce.
  const std::string key = *imgcbt::stateKey(item_.ID.String(), "C");

  // One reason for a full read: a changed state, a changed journal, or a state file that cannot be
  // parsed. The other parts stay as the good run left them, so a full read can be put down to that
  // one reason.
  struct Case {
    std::string name;
    std::function<void(imgcbt::State&, std::string&)> edit;  // of the saved state
    usn::State journal;
    bool journal_missing{};
    std::string state_file{};  // replaces the state file when set
  } cases[] = {
      {"journal recreated", nullptr, {.JournalID = 8, .NextUSN = 100}},
      {"journal cut back past the saved position", nullptr, {.JournalID = 7, .NextUSN = 300, .LowestValidUSN = 101}},
      {"last full read 15 days ago",
       [](imgcbt::State& s, std::string&) { s.LastFull = Time::Now().Add(-std::chrono::hours(24 * 15)).UTC().FormatRFC3339(); },
       journal},
      {"last full read unparsable", [](imgcbt::State& s, std::string&) { s.LastFull = "gestern"; }, journal},
      {"same size, other cluster size",
       [](imgcbt::State& s, std::string& bitmap) {
         // The product stays the same, for example 3072 clusters of 4096 bytes against 1536 of
         // 8192, both 12 MiB, so a check of the volume size alone would let it pass. The bitmap
         // has one bit per cluster, rounded up to bytes, and is cut to match (1536 bits are 192
         // bytes), which leaves the cluster size as the mismatch.
         s.BytesPerCluster *= 2;
         s.ClusterCount /= 2;
         bitmap.resize(static_cast<size_t>((s.ClusterCount + 7) / 8));
       },
       journal},
      {"saved image gone", [](imgcbt::State& s, std::string&) { s.Snapshot = "img-gone"; }, journal},
      {"state file unreadable", nullptr, journal, false, "{kaputt"},
      {"no journal", nullptr, journal, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    imgcbt::State s = good.state;
    std::string bitmap = good.bitmap;
    if (c.edit) c.edit(s, bitmap);
    ASSERT_THAT(imgcbt::SaveState(root_, item_.ID.String(), "C", bitmap, s), IsOk());
    // After SaveState, which would otherwise write over the damaged file.
    if (!c.state_file.empty()) {
      ASSERT_THAT(sys::WriteFile(imgcbt::statePath(root_, key), c.state_file), IsOk());
    }
    // The good state stands at journal 7, position 100. With ID 8 that position belongs to another
    // journal, and with 101 as the lowest number held the entry 100 is gone; in both cases the
    // list of changes would have gaps.
    journal_.Set("C:", c.journal, {});
    // Set in each round, so a journal switched off for one case does not stay off for the next.
    journal_.off = c.journal_missing;

    JobResult r = e.Backup(kBg, item_.ID);
    ASSERT_FALSE(r.err) << r.err->message();
    EXPECT_EQ(r.record.Status, "success");
    EXPECT_FALSE(r.record.ReadIncremental);
    EXPECT_EQ(r.record.BytesRead, positions * kChunkSize);
    EXPECT_TRUE(sha(reassemble(r.record.SnapshotID)) == sha(stream));
    imgcbt::LoadedState after = state("C");
    if (c.journal_missing) {
      EXPECT_NE(after.state.Snapshot, r.record.SnapshotID) << "no state without a journal";
    } else {
      ASSERT_TRUE(after.found);
      EXPECT_EQ(after.state.Snapshot, r.record.SnapshotID);
      // The edited times (15 days ago, or no time at all) must have been replaced by the time of
      // this run; otherwise the next run would be forced into a full read again.
      EXPECT_GE(*Time::ParseRFC3339(after.state.LastFull), Time::Now().Add(-std::chrono::minutes(5)));
    }
  }
}

// The cancellation falls at a fixed point, after the message for C and before D is opened, so the
// outcome does not depend on timing.
TEST_F(ChunkStoreImageTest, CancelBetweenVolumesKeepsTheFirstImageAndItsState) {
  const std::string c = makeVolume("c");
  const std::string d = makeVolume("d");
  journal_.Set("C:", usn::State{.JournalID = 1, .NextUSN = 10}, {});
  journal_.Set("D:", usn::State{.JournalID = 2, .NextUSN = 20}, {});
  item_.DiskImage->Volumes = {"C:", "D:"};
  home_.Put(item_);
  Engine& e = start({{"C:", c}, {"D:", d}}, "Laufwerk C: fertig");

  JobResult r = e.Backup(kBg, item_.ID);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.record.Status, "cancelled");
  EXPECT_EQ(r.record.Error, "cancelled");
  // The stored row must agree with the record handed back to the caller.
  EXPECT_EQ(home_.Row(r.record.ID)->Status, "cancelled");
  auto names = store().ListSnapshots();
  ASSERT_THAT(names, IsOk());
  ASSERT_EQ(names->size(), 1u);
  EXPECT_THAT((*names)[0], HasSubstr("-C-"));
  EXPECT_EQ(state("C").state.Snapshot, (*names)[0]);
  EXPECT_FALSE(state("D").found);
  EXPECT_THAT(log(r.record), HasSubstr("Abgebrochen vor Laufwerk D:."));
  // D is missing from the calls: the job stopped before it asked for a shadow copy of the second
  // volume.
  EXPECT_THAT(volumes_->Calls(), ElementsAre("OpenVolumeVSS C:"));
  // The store's lock went with the job.
  auto lock = store().Lock(kBg);
  // A job that ended without giving up the lock would keep later ones out of the store.
  EXPECT_THAT(lock, IsOk());
}

TEST_F(ChunkStoreImageTest, FailuresEndTheJobWithTheirTexts) {
  const std::string c = makeVolume("c");
  Engine& e = start({{"C:", c}});
  struct Case {
    std::vector<std::string> volumes;
    std::string error;
  } cases[] = {
      {{}, "Disk-Image-Sicherung \"Server\" hat keine Laufwerke ausgewählt"},
      {{"E:"}, "Disk-Image von E:: VSS: "},
  };
  for (const auto& cs : cases) {
    item_.DiskImage->Volumes = cs.volumes;
    // The backup gets nothing but the item's ID, so each change to the item has to be stored
    // before the run.
    home_.Put(item_);
    JobResult r = e.Backup(kBg, item_.ID);
    EXPECT_EQ(r.record.Status, "error");
    EXPECT_THAT(r.record.Error, StartsWith(cs.error));
  }
  // Leftovers of a crashed run are swept once the next job holds the lock.
  auto s = store();
  // Named like a chunk file being written, a 64-character digest followed by a suffix, and placed
  // in a chunk folder, where the sweep has to find it.
  const std::string stale = s.Root() + "/chunks/ab/" + std::string(64, 'a') + ".1234.tmp";
  ASSERT_THAT(sys::MkdirAll(s.Root() + "/chunks/ab", 0755), IsOk());
  ASSERT_THAT(sys::WriteFile(stale, "half a chunk"), IsOk());
  item_.DiskImage->Volumes = {"C:"};
  home_.Put(item_);
  // Runs on the same engine as the failed jobs, which also shows that they left nothing behind to
  // block it.
  JobResult ok = e.Backup(kBg, item_.ID);
  EXPECT_EQ(ok.record.Status, "success");
  EXPECT_FALSE(sys::PathExists(stale));

  // A vault that is no file system holds no chunk store; nothing lands
  // relative to the working directory.
  restic::Repo s3{.Location = "s3:http://127.0.0.1:9/bucket/repo", .Password = "x", .Env = {}, .Options = {}};
  model::JobRecord rec;
  std::string status, text;
  // Called directly, past Backup, with a callback that catches status and text, since the refusal
  // is reported there as well as by the false result.
  auto r = e.streamDiskImageCBT(kBg, rec, "job", [&](const std::string& st, const std::string& t) { status = st, text = t; },
                                item_, s3);
  EXPECT_FALSE(r);
  EXPECT_EQ(status, "error");
  EXPECT_THAT(text, StartsWith("Chunk-Store: inkrementelle Disk-Images (Chunk-Store) gibt es nur auf Zielen"));
  // Taken as a relative path, the location would start with a folder of this name in the working
  // directory.
  EXPECT_FALSE(sys::PathExists("s3:http:"));
}

// --- upkeep over indexes written directly ---

class ImageUpkeepTest : public ::testing::Test {
 protected:
  // Indexes and chunks are written straight into the store, so these tests need neither NTFS tools
  // nor a backup job, and the vault folder is not created here.
  void SetUp() override {
    repo_.Location = home_.Join("vault/repos/r");
    repo_.Password = "pw";
    item_ = EngineHome::FilesItem("Server", {}, Uuid::NewRandom());
    item_.BackupType = "diskimage";
  }
  imgstore::Store store() { return *Engine::imgStoreFor(repo_); }
  // An image of the item: one chunk per text ("" for a zero position).
  void image(const std::string& name, const std::string& volume, int64_t created, const std::vector<std::string>& chunks,
             std::string item = "") {
    // The size is set to the number of positions times the chunk size, so index and volume size
    // agree, as reassembly demands. Texts are padded with zeros to a full chunk; the same text in
    // two images gives the same digest and so one shared chunk.
    auto s = store();
    imgstore::Index idx;
    idx.Item = item.empty() ? item_.ID.String() : item;
    idx.Volume = volume;
    idx.CreatedUnix = created;
    idx.VolumeSize = static_cast<int64_t>(chunks.size()) * kChunkSize;
    for (const auto& c : chunks) {
      if (c.empty()) {
        idx.Chunks.push_back("");
        continue;
      }
      std::string data(kChunkSize, '\0');
      data.replace(0, c.size(), c);
      auto put = s.Put(data);
      ASSERT_THAT(put, IsOk());
      idx.Chunks.push_back(put->digest);
    }
    ASSERT_THAT(s.WriteIndex(name, idx), IsOk());
  }
  // Must pad exactly as image() does, or the digest names a chunk that was never stored.
  std::string digestOf(const std::string& c) {
    std::string data(kChunkSize, '\0');
    data.replace(0, c.size(), c);
    return imgstore::Digest(data);
  }

  EngineHome home_;
  restic::Repo repo_;
  model::ProtectedItem item_;
};

// No image is written first, so there is no store folder; each call has to succeed with an empty
// result and leave the disk untouched.
TEST_F(ImageUpkeepTest, AVaultWithoutStoreGetsNone) {
  Engine& e = home_.Start();
  StringWriter out;
  EXPECT_THAT(e.maintainImageStore(repo_), IsOk());
  EXPECT_THAT(cbtjobs::verifyImageStore(kBg, out, repo_), IsOk());
  EXPECT_THAT(e.applyImageRetention(model::Retention{.KeepLast = 1}, repo_, item_), IsOk());
  auto listed = e.imageSnapshotsCBT(repo_, item_);
  ASSERT_THAT(listed, IsOk());
  EXPECT_THAT(*listed, IsEmpty());
  auto counts = e.imageRetentionCounts(repo_, item_, model::Retention{.KeepLast = 1});
  ASSERT_THAT(counts, IsOk());
  EXPECT_EQ(*counts, RetentionPreviewResult{});
  EXPECT_EQ(out.str(), "");
  EXPECT_FALSE(sys::PathExists(repo_.Location + "_cbtimages"));
  EXPECT_FALSE(sys::PathExists(home_.Join("vault")));
}

TEST_F(ImageUpkeepTest, RetentionKeepsPerVolumeAndThePreviewCountsTheSame) {
  // The volumes are interleaved in time: counted together, keeping one image would leave just
  // img-d2 (250), while counted per volume img-c2 stays as well.
  image("img-c1", "C", 100, {"c1"});
  image("img-c2", "C", 200, {"c2"});
  image("img-d1", "D", 150, {"d1"});
  image("img-d2", "D", 250, {"d2"});
  // Another item's image in the same store, newer than both C images. It must neither enter the
  // counts nor push img-c2 out.
  image("img-other", "C", 300, {"other"}, Uuid::NewRandom().String());
  auto s = store();
  // Two days old puts the chunks past the 24 hours for which garbage collection spares
  // unreferenced ones; fresh, those of the removed images would stay.
  for (const auto& c : {"c1", "c2", "d1", "d2", "other"}) ASSERT_TRUE(testkit::SetAge(*s.chunkPath(digestOf(c)), 2 * 86400));
  // An unreferenced chunk from a backup still running: young, so it stays.
  auto young = s.Put("written a minute ago");
  ASSERT_THAT(young, IsOk());
  Engine& e = home_.Start();

  const model::Retention keep_last{.KeepLast = 1};
  // Asked before the retention is applied, because that deletes the images being counted.
  auto preview = e.imageRetentionCounts(repo_, item_, keep_last);
  ASSERT_THAT(preview, IsOk());
  EXPECT_EQ(*preview, (RetentionPreviewResult{.Total = 4, .Keep = 2, .Remove = 2}));

  ASSERT_THAT(e.applyImageRetention(keep_last, repo_, item_), IsOk());
  EXPECT_THAT(*s.ListSnapshots(), ElementsAre("img-c2", "img-d2", "img-other"));
  EXPECT_FALSE(s.Has(digestOf("c1")));
  EXPECT_FALSE(s.Has(digestOf("d1")));
  EXPECT_TRUE(s.Has(digestOf("c2")));
  EXPECT_TRUE(s.Has(young->digest)) << "garbage collection took a chunk younger than 24 h";

  // All counts 0 keep everything and collect nothing.
  ASSERT_TRUE(testkit::SetAge(*s.chunkPath(young->digest), 2 * 86400));
  ASSERT_THAT(e.applyImageRetention(model::Retention{}, repo_, item_), IsOk());
  EXPECT_TRUE(s.Has(young->digest));
}

TEST_F(ImageUpkeepTest, VerifyReadsEveryChunkOnceAndReportsAFlippedByte) {
  // The names sort against the times: img-zz-older is the greatest name but has the older date. Of
  // five positions one is zero and one chunk is shared, which leaves three distinct chunks: two
  // read with the sample, one in the pass after it.
  image("img-z-newest", "C", 300, {"shared", "", "only-newest"});
  image("img-zz-older", "C", 100, {"shared", "only-older"});
  Engine& e = home_.Start();

  // The sample is the greatest name of the store, not the newest image.
  StringWriter ok;
  ASSERT_THAT(cbtjobs::verifyImageStore(kBg, ok, repo_), IsOk());
  EXPECT_EQ(ok.str(),
            "=== Integritaetspruefung Disk-Image-Store: 2 Snapshot(s), Bloecke werden zurueckgelesen (deep) ===\n"
            "Disk-Image-Store ok: 3 Bloecke fehlerfrei zurueckgelesen, Reassemble von img-zz-older erfolgreich.\n");
  EXPECT_THAT(e.maintainImageStore(repo_), IsOk());

  // One byte of a chunk file flipped.
  auto s = store();
  const std::string bad = digestOf("only-older");
  std::string file = *sys::ReadFile(*s.chunkPath(bad));
  // The file keeps its length, so the damage shows up only when the content is checked.
  file[40] ^= 1;
  ASSERT_THAT(sys::WriteFile(*s.chunkPath(bad), file), IsOk());
  StringWriter out;
  auto r = cbtjobs::verifyImageStore(kBg, out, repo_);
  // The bad chunk counts as read too, hence 1 of 3. The sample contains it and fails, so none of
  // its chunks are ticked off in advance and the pass meets all three.
  EXPECT_THAT(r, testkit::ErrorMessageIs("Disk-Image-Store: 1 von 3 Bloecken fehlen oder sind korrupt"));
  EXPECT_THAT(out.str(), HasSubstr("FEHLER: Block " + bad + " fehlt/korrupt: "));
  EXPECT_THAT(out.str(), ::testing::Not(HasSubstr("Reassemble von")));

  // A missing chunk file: maintenance names the image.
  ASSERT_THAT(sys::RemoveAll(*s.chunkPath(bad)), IsOk());
  EXPECT_THAT(e.maintainImageStore(repo_),
              testkit::ErrorMessageIs("Snapshot img-zz-older: 1 von 2 Blöcken fehlen im Chunk-Store"));
  // An unreadable index ends both.
  ASSERT_THAT(sys::WriteFile(s.indexPath("img-broken"), "{"), IsOk());
  EXPECT_THAT(cbtjobs::verifyImageStore(kBg, out, repo_).error().message(), StartsWith("Snapshot img-broken: Index unlesbar: "));
}

TEST_F(ImageUpkeepTest, AFailedSampleReassemblyEndsVerifyAfterTheChunkCheck) {
  image("img-a", "C", 100, {"shared", "a"});
  // The sample (greatest name) lists fewer positions than its size needs;
  // every chunk it lists is good.
  image("img-b", "C", 50, {"shared", "b"});
  auto s = store();
  imgstore::Index short_list = *s.ReadIndex("img-b");
  // Two digests are listed, but three chunks of 4,194,304 bytes make 12,582,912, the figure in the
  // message below.
  short_list.VolumeSize = 3 * kChunkSize;
  ASSERT_THAT(s.WriteIndex("img-b", short_list), IsOk());

  StringWriter out;
  auto r = cbtjobs::verifyImageStore(kBg, out, repo_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Stichproben-Reassemble von Snapshot img-b fehlgeschlagen: imgstore: Index nennt 2 Blöcke, ein Abbild von "
            "12582912 Bytes braucht 3");
  // The heading alone: no line for a chunk, as all are good, and no closing line, as the sample
  // failed.
  EXPECT_EQ(out.str(),
            "=== Integritaetspruefung Disk-Image-Store: 2 Snapshot(s), Bloecke werden zurueckgelesen (deep) ===\n");

  // A bad chunk of the sample: the chunks are named and counted first, and
  // that is the error.
  short_list.VolumeSize = 2 * kChunkSize;
  ASSERT_THAT(s.WriteIndex("img-b", short_list), IsOk());
  // Eleven bytes are too short for a chunk file, so reading it back reports truncation rather than
  // wrong content.
  ASSERT_THAT(sys::WriteFile(*s.chunkPath(digestOf("b")), std::string(11, 'x')), IsOk());
  StringWriter bad;
  EXPECT_THAT(cbtjobs::verifyImageStore(kBg, bad, repo_),
              testkit::ErrorMessageIs("Disk-Image-Store: 1 von 3 Bloecken fehlen oder sind korrupt"));
  EXPECT_THAT(bad.str(), HasSubstr("FEHLER: Block " + digestOf("b") + " fehlt/korrupt: imgstore: chunk " + digestOf("b") +
                                   " truncated\n"));
  EXPECT_THAT(bad.str(), ::testing::Not(HasSubstr("Reassemble")));
}

TEST_F(ImageUpkeepTest, VerifyNamesATextThatIsNoDigestOnce) {
  image("img-a", "C", 100, {"a"});
  auto s = store();
  imgstore::Index idx = *s.ReadIndex("img-a");
  // Digests are valid in lower case only, so this text names no chunk although it has the right
  // length.
  std::string upper = digestOf("a");
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The upper-case text is listed twice but counted and reported once; with the valid digest that
  // makes two blocks, one of them bad.
  idx.Chunks = {digestOf("a"), upper, upper};
  idx.VolumeSize = 3 * kChunkSize;
  ASSERT_THAT(s.WriteIndex("img-a", idx), IsOk());

  StringWriter out;
  EXPECT_THAT(cbtjobs::verifyImageStore(kBg, out, repo_),
              testkit::ErrorMessageIs("Disk-Image-Store: 1 von 2 Bloecken fehlen oder sind korrupt"));
  EXPECT_EQ(out.str(),
            "=== Integritaetspruefung Disk-Image-Store: 1 Snapshot(s), Bloecke werden zurueckgelesen (deep) ===\n"
            "FEHLER: Block " + upper + " fehlt/korrupt: imgstore: ungültiger Digest \"" + upper + "\"\n");
}

// Many images of a large volume: verify holds one index at a time, so its
// memory does not grow with the number of images.
constexpr int kManyImages = 40;
// At 4 MiB each, 4096 positions describe a volume of 16 GiB.
constexpr int64_t kManyPositions = 4096;

TEST_F(ImageUpkeepTest, VerifyOfManyImagesStaysWithinMemory) {
  // 12 MiB leaves ample room for one index of half a MiB but not for all forty, about 18 MiB. The
  // child is named by its test name, so renaming it means changing this text too.
  testkit::ExpectPassesUnderMemoryLimit("ImageUpkeepTest.VerifyOfManyImagesStaysWithinMemoryChild", 12u << 20);
}

TEST_F(ImageUpkeepTest, VerifyOfManyImagesStaysWithinMemoryChild) {
  // In a normal run of the suite no limit is in force and the child skips itself.
  if (!testkit::EnterMemoryLimit()) GTEST_SKIP() << "the child of VerifyOfManyImagesStaysWithinMemory";
  // Small chunks shared by every image, one of its own per image; an index
  // alone takes about half a MiB in memory, all of them about 18 MiB.
  auto s = store();
  // Stores the text without padding it to a full chunk, unlike image(), so that building the store
  // stays cheap.
  auto put = [&](const std::string& data) {
    auto r = s.Put(data);
    EXPECT_THAT(r, IsOk());
    return r ? r->digest : std::string();
  };
  std::vector<std::string> shared;
  for (int i = 0; i < 16; ++i) shared.push_back(put("shared chunk " + std::to_string(i)));
  for (int n = 0; n < kManyImages; ++n) {
    imgstore::Index idx;
    idx.Item = item_.ID.String();
    idx.Volume = "C";
    idx.CreatedUnix = 1000 + n;
    idx.VolumeSize = kManyPositions * kChunkSize;
    idx.Chunks.reserve(kManyPositions);
    for (int64_t i = 0; i < kManyPositions; ++i) idx.Chunks.push_back(shared[static_cast<size_t>(i) % shared.size()]);
    // The shared chunk displaced here still occurs at position 23 and others, so all 16 remain
    // referenced and the store holds 16 + 40 = 56 distinct chunks.
    idx.Chunks[7] = put("own chunk " + std::to_string(n));
    // Zero-padded numbers keep name order and numeric order the same, which makes img-039 the
    // sample.
    ASSERT_THAT(s.WriteIndex(Sprintf("img-%03d", n), idx), IsOk());
  }
  StringWriter out;
  ASSERT_THAT(cbtjobs::verifyImageStore(kBg, out, repo_), IsOk());
  EXPECT_THAT(out.str(), HasSubstr(Sprintf("Disk-Image-Store ok: %d Bloecke fehlerfrei zurueckgelesen, Reassemble von "
                                           "img-%03d erfolgreich.\n",
                                           16 + kManyImages, kManyImages - 1)));
}

}  // namespace
}  // namespace corvid::engine
