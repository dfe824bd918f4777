// The job kinds on backup-server vaults against the test backup server:
// file backups, snapshots, browsing, restores under every overwrite policy,
// encrypted and append-only vaults, and the failures a job must report.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/enginekit.h"
#include "engine/pbsjobs.h"
#include "pbs/codec.h"
#include "pbs/pxar.h"
#include "pbs/snapshot.h"
#include "sys/dirwalk.h"
#include "testing/background.h"
#include "testing/enginekit/enginekit.h"
#include "testing/enginekit/pbs.h"
#include "testing/loopdev/loopdev.h"
#include "testing/matchers.h"
#include "testing/planted.h"
#include "testing/tempdir.h"

namespace corvid::engine {
namespace {

using testkit::EngineHome;
using testkit::IsOk;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using namespace pbsjobs;

using testkit::kBg;

// One server serves all tests of this file, so what a test leaves on it would be seen by the next;
// SetUp empties it.
testkit::PbsServer& Server() { return *testkit::SharedPbsServer().server; }

// The mask can only be read by setting a new one, so the second call puts the old value back.
// Between the two calls the whole process runs with 022.
mode_t Umask() {
  const mode_t m = ::umask(022);
  ::umask(m);
  return m;
}

// What a restore can change about a file. The inode tells a file that was left alone from one that
// was replaced by a new file with the same content.
struct FileState {
  std::string data;
  mode_t mode = 0;
  ino_t ino = 0;
  int64_t mtime = 0;
};

// Empty only when lstat fails. A file that exists but cannot be read has data "", and the mode is
// cut to the permission bits, so it compares directly with values such as 0644.
std::optional<FileState> StateOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileState{sys::ReadFile(path).value_or(""), st.st_mode & 07777, st.st_ino, st.st_mtim.tv_sec};
}

// Sets access and modification time to a whole second, on a link itself and not on what it points
// to. A failed assertion here leaves only this helper; the calling test goes on.
void SetMtime(const std::string& path, int64_t sec) {
  const struct timespec t[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A folder that cannot be opened looks like an empty one. The order is whatever readdir gives, so
// callers must not rely on it.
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

// Every regular file below dir: path relative to dir -> content.
std::map<std::string, std::string> TreeOf(const std::string& dir) {
  std::map<std::string, std::string> out;
  // A std::function because the lambda has to call itself by name. rel is either empty or ends in
  // "/", so rel + n is a complete key: "sub/" and "f1.txt" give "sub/f1.txt".
  std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& abs,
                                                                         const std::string& rel) {
    for (const auto& n : Names(abs)) {
      const std::string p = abs + "/" + n;
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0) continue;
      // lstat does not follow links, so a link to a folder is entered as a file and not walked
      // into. An empty folder leaves no trace in the map; tests that care about one check it
      // separately.
      if (S_ISDIR(st.st_mode)) {
        walk(p, rel + n + "/");
      } else {
        // A marker instead of "", so that a file that cannot be read does not compare equal to an
        // empty one.
        out[rel + n] = sys::ReadFile(p).value_or("<unreadable>");
      }
    }
  };
  walk(dir, "");
  return out;
}

// Each test seals and stores the shared vault in its own home, puts its items there, starts the
// engine on it and compares what the engine reports with the stored job row, the job's log file
// and the server itself.
class PbsJobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Server().Reset();
    Server().ClearFaults();
    // The vault's secrets are sealed by this test's home, as the engine started on that home has
    // to open them. Tests that alter vault_ must put it again, since the stored vault is a
    // separate step.
    vault_ = testkit::SharedPbsVault([this](const std::string& s) { return home_.Seal(s); });
    home_.Put(vault_);
  }
  // The faults are cleared before the wait, so that requests still running at the end of a test
  // meet no fault armed for it, and the next test starts with a quiet server.
  void TearDown() override {
    Server().ClearFaults();
    Server().WaitIdle(5s);
  }

  // The engine reads its time from clock_, which makes snapshot ids predictable: the first backup
  // of "Datei Server" is host/datei-server/1760000000.
  Engine& Start() {
    Options o;
    o.now = [this] { return Time::Unix(clock_.load()); };
    return home_.Start(std::move(o));
  }
  // Snapshot ids count in whole seconds, so a second backup of the same item needs the clock moved
  // on to get an id of its own.
  void Tick(int64_t s = 10) { clock_ += s; }

  std::string Log(const model::JobRecord& r) { return sys::ReadFile(r.LogFile).value_or(""); }
  // Asks the server with a client of its own, past the engine and the stored vault, so it works
  // while a test has a broken vault in place. A listing that fails comes back as an empty vector.
  std::vector<pbs::Snapshot> ServerSnapshots() {
    pbs::Client c(testkit::SharedPbsConfig());
    auto s = c.ListSnapshots(kBg);
    return s ? *s : std::vector<pbs::Snapshot>{};
  }

  EngineHome home_;
  model::Vault vault_;
  // Atomic because the engine may ask for the time on another thread while a test moves it.
  std::atomic<int64_t> clock_{1760000000};
};

// --- naming ---

TEST(PbsNaming, ArchiveSlugsAndTheArchivesOfSources) {
  struct SlugCase {
    std::string in, out;
  };
  // In "Bilder 2024 (alt)" the second space and the "(" each become "-", which gives the double
  // dash, while the dash from ")" is trimmed at the end. "äö" turns into dashes only, and trimming
  // leaves nothing.
  for (const auto& c : std::vector<SlugCase>{{"My Documents", "My-Documents"},
                                             {".config", "config"},
                                             {"Bilder 2024 (alt)", "Bilder-2024--alt"},
                                             {"äö", ""},
                                             {"v1..2", "v1..2"},
                                             {"---", ""}}) {
    EXPECT_EQ(pbsArchiveSlug(c.in), c.out) << c.in;
  }
  struct SourcesCase {
    std::vector<std::string> sources;
    std::vector<std::string> slugs;
  };
  // The number in "archiv3" is the position among the sources, not a count of nameless ones. In
  // the last case "/z/data_" has the slug "data_", which the second source already took for its
  // clash with the first, so it moves on to "data__".
  for (const auto& c : std::vector<SourcesCase>{
           {{"/a/data", "/b/data", "/"}, {"data", "data_", "archiv3"}},
           {{"/"}, {"archiv1"}},
           {{"/srv/web/", "/srv/web"}, {"web", "web_"}},
           {{"/x/data", "/y/data", "/z/data_"}, {"data", "data_", "data__"}},
       }) {
    const auto got = pbsSourceArchives(c.sources);
    // Must stop the test on a mismatch, as the loop below indexes both vectors with the same i.
    ASSERT_EQ(got.size(), c.slugs.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].slug, c.slugs[i]) << c.sources[i];
      EXPECT_EQ(got[i].archive(), c.slugs[i] + ".pxar.didx");
    }
  }
  // Restores find the folder of every archive the backup named, clash
  // suffixes and the root's archive included.
  model::ProtectedItem it;
  // The folder comes back exactly as configured, trailing slash included. "archiv1" finds nothing
  // because the root stands third here; the same root as the first source would be "archiv1".
  it.Sources = {"/a/data", "/b/data/", "/"};
  EXPECT_EQ(pbsSourceForArchive("data", it), "/a/data");
  EXPECT_EQ(pbsSourceForArchive("data_", it), "/b/data/");
  EXPECT_EQ(pbsSourceForArchive("archiv3", it), "/");
  EXPECT_EQ(pbsSourceForArchive("archiv1", it), "");
}

TEST(PbsNaming, RestoreSelectionsAndServerNames) {
  struct KeepCase {
    std::vector<std::string> sel;
    bool kept;
    std::vector<std::string> accepted, refused;  // empty both: whole archive
  };
  // An empty selection means everything. With "/home/alice" and "/home" together the wider one
  // wins, so no filter remains. "/alice2" is refused because a selected path matches whole
  // components, and "/" because a parent of the selection is not part of it.
  for (const auto& c : std::vector<KeepCase>{
           {{}, true, {}, {}},
           {{"/home"}, true, {}, {}},
           {{"/etc"}, false, {}, {}},
           {{"/home/alice", "/home"}, true, {}, {}},
           {{"/home/alice/"}, true, {"/alice", "/alice/notes.txt"}, {"/alice2", "/bob", "/"}},
       }) {
    const ArchiveKeep k = pbsArchiveKeep(c.sel, "home");
    EXPECT_EQ(k.kept, c.kept);
    // Calling an empty std::function throws, so callers have to look at it first. The cases
    // without accepted paths also have no refused ones, and the loops below then call nothing.
    EXPECT_EQ(static_cast<bool>(k.filter), !c.accepted.empty());
    for (const auto& p : c.accepted) EXPECT_TRUE(k.filter(p)) << p;
    for (const auto& p : c.refused) EXPECT_FALSE(k.filter(p)) << p;
  }
  // The explicit length 3 is needed for the last name; built from the literal alone, the string
  // would end at the NUL and be a plain "a".
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", std::string("a\0b", 3)}) {
    bool renamed = false;
    EXPECT_EQ(pbsSafeComponent(bad, &renamed), "_");
    EXPECT_TRUE(renamed);
  }
  // The flag is only ever set, never cleared, by the calls that share it. It stays false for "a\b"
  // although that name changes, so a replaced backslash does not count as a renamed entry.
  bool renamed = false;
  EXPECT_EQ(pbsSafeComponent("v1..2.txt", &renamed), "v1..2.txt");
  EXPECT_EQ(pbsSafeComponent("a\\b", &renamed), "a_b");
  EXPECT_FALSE(renamed);

  // The entries of host/b at 250 and vm/a at 200 are newer than host/a at 100, so the first
  // expectation fails if either the type or the id is ignored. The limit itself is excluded: 300
  // gives 100, and 301 gives 300.
  std::vector<pbs::Snapshot> snaps = {{"host", "a", 100}, {"host", "a", 300}, {"host", "b", 250}, {"vm", "a", 200}};
  EXPECT_EQ(newestSnapshotID(snaps, "host", "a", 300), "host/a/100");
  EXPECT_EQ(newestSnapshotID(snaps, "host", "a", 301), "host/a/300");
  EXPECT_EQ(newestSnapshotID(snaps, "host", "a", 100), "");
}

// --- the file backup and its reads ---

// An item of three sources whose archives are "archiv1", "data" and
// "data_", backed up, listed, browsed, restored whole and again unchanged.
TEST_F(PbsJobsTest, BacksUpListsBrowsesAndRestoresAnItemOfClashingSources) {
  const std::string odd = home_.Join("src/äö");  // no slug: "archiv1"
  const std::string a = home_.Join("a/data");
  const std::string b = home_.Join("b/data");
  testkit::WriteTree(odd, 2, 100);
  testkit::WriteTree(a + "/sub", 3, 5000);
  ASSERT_TRUE(sys::WriteFile(a + "/v1..2.txt", "legal name"));
  testkit::WriteTree(b, 2, 70000);
  ASSERT_TRUE(sys::MkdirAll(b + "/empty", 0755));
  model::ProtectedItem item = EngineHome::FilesItem("Datei Server", {odd, a, b}, vault_.ID);
  home_.Put(item);
  Engine& e = Start();

  JobResult res = e.Backup(kBg, item.ID);
  ASSERT_FALSE(res.err) << res.err->message();
  // The id is made of the fixed type, the item's name as a slug and the engine's clock at the time
  // of the backup.
  const std::string id = "host/datei-server/" + std::to_string(clock_.load());
  EXPECT_EQ(res.record.Status, "success");
  EXPECT_EQ(res.record.SnapshotID, id);
  // Counts the archives, one for each source, and not files: the folder a alone holds more than
  // three.
  EXPECT_EQ(res.record.FilesNew, 3);
  EXPECT_GT(res.record.BytesAdded, 0);
  EXPECT_EQ(home_.Row(res.record.ID)->Status, "success");
  const std::string log = Log(res.record);
  EXPECT_THAT(log, HasSubstr("Quelle \"" + b + "\" → \"data_.pxar.didx\""));
  EXPECT_THAT(log, HasSubstr("FERTIG: Snapshot " + id));

  auto snaps = ServerSnapshots();
  ASSERT_EQ(snaps.size(), 1u);
  std::vector<std::string> files = snaps[0].Files;
  // Sorted because the order in which the server lists files is not part of what is tested. Each
  // source leaves two files, the archive and its file list, and the snapshot adds its index.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"archiv1.pxar.didx", "archiv1.pxarlist.blob", "data.pxar.didx",
                                             "data.pxarlist.blob", "data_.pxar.didx", "data_.pxarlist.blob",
                                             "index.json.blob"}));
  for (const std::string arch : {"archiv1.pxar.didx", "data.pxar.didx", "data_.pxar.didx"}) {
    EXPECT_THAT(Server().CheckArchive("host", "datei-server", clock_.load(), arch), IsOk()) << arch;
  }

  auto listed = e.Snapshots(kBg, item.ID);
  ASSERT_THAT(listed, IsOk());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].ID, id);

  auto top = e.Browse(kBg, vault_.ID, id, "/");
  ASSERT_THAT(top, IsOk());
  std::vector<std::string> names;
  for (const auto& n : *top) names.push_back(n.Name + ":" + n.Type);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"archiv1:dir", "data:dir", "data_:dir"}));
  auto inside = e.Browse(kBg, vault_.ID, id, "/data");
  ASSERT_THAT(inside, IsOk());
  names.clear();
  // Below an archive the paths start with the archive's base name, and such a path is also what a
  // restore takes in Includes.
  for (const auto& n : *inside) names.push_back(n.Path + ":" + n.Type);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"/data/sub:dir", "/data/v1..2.txt:file"}));

  // Whole, into a new folder: one folder per archive, the archive's modes
  // (permissions 0777 in the archive) within the creation mask, its times.
  const std::string out = home_.Join("out");
  JobResult r = e.Restore(kBg, RestoreRequest{.VaultID = vault_.ID, .ItemID = item.ID, .SnapshotID = id,
                                              .Target = out});
  ASSERT_FALSE(r.err) << r.err->message() << "\n" << Log(r.record);
  EXPECT_EQ(r.record.Status, "success");
  EXPECT_EQ(TreeOf(out + "/archiv1"), TreeOf(odd));
  EXPECT_EQ(TreeOf(out + "/data"), TreeOf(a));
  EXPECT_EQ(TreeOf(out + "/data_"), TreeOf(b));
  // TreeOf lists no folders, so the empty one needs a check of its own.
  EXPECT_TRUE(sys::IsDirectory(out + "/data_/empty"));
  const auto restored = StateOf(out + "/data/v1..2.txt");
  ASSERT_TRUE(restored);
  // With the usual mask 022 this is 0644. The mask is read at run time, so the test holds under
  // other masks too.
  EXPECT_EQ(restored->mode, 0666 & ~Umask());
  EXPECT_EQ(restored->mtime, StateOf(a + "/v1..2.txt")->mtime);

  // A chosen folder of one archive: only its files, from the file list.
  const std::string part = home_.Join("part");
  // The first component of an include names the archive and the rest is a path inside it. The
  // trailing slash makes no difference.
  JobResult by_folder = e.Restore(kBg, RestoreRequest{.VaultID = vault_.ID, .ItemID = item.ID, .SnapshotID = id,
                                                      .Includes = {"/data/sub/"}, .Target = part});
  ASSERT_FALSE(by_folder.err) << by_folder.err->message();
  std::map<std::string, std::string> want;
  // A chosen folder keeps its full path below the target, so its files land in data/sub and not
  // directly in the target. Comparing the whole of part also shows that the other two archives
  // left nothing.
  for (const auto& [name, data] : TreeOf(a + "/sub")) want["data/sub/" + name] = data;
  EXPECT_EQ(TreeOf(part), want);
  EXPECT_THAT(Log(by_folder.record), HasSubstr("3 Datei(en) chunk-genau wiederhergestellt"));

  // Unchanged, a second backup uploads no chunk.
  const size_t chunks = Server().ChunkCount();
  Server().ClearRequests();
  // Without the step the second backup would ask for the id of the first.
  Tick();
  JobResult again = e.Backup(kBg, item.ID);
  ASSERT_FALSE(again.err) << again.err->message();
  // The request log was cleared after the restore, so this counts the second backup alone. The
  // chunk count on the server and BytesAdded say the same from the other two sides.
  EXPECT_EQ(testkit::CountRequests(Server().Requests(), "POST", "/dynamic_chunk"), 0u);
  EXPECT_EQ(Server().ChunkCount(), chunks);
  EXPECT_EQ(again.record.BytesAdded, 0);
}

// Extraction for the jobs that read a snapshot back: every archive or the
// chosen paths, each archive into a folder of its own.
TEST_F(PbsJobsTest, ExtractsWholeSnapshotsAndChosenPathsIntoAFolder) {
  const std::string a = home_.Join("a/mail");
  const std::string b = home_.Join("b/db");
  testkit::WriteTree(a + "/INBOX", 3, 300);
  testkit::WriteTree(b, 2, 9000);
  model::ProtectedItem item = EngineHome::FilesItem("Auszug", {a, b}, vault_.ID);
  home_.Put(item);
  Engine& e = Start();
  JobResult res = e.Backup(kBg, item.ID);
  ASSERT_FALSE(res.err) << res.err->message();
  // The extraction is no method of the engine that a test could call; it takes a JobKit, and this
  // adapter supplies the engine as one.
  EngineKit kit(e);

  const std::string whole = home_.Join("whole");
  ASSERT_THAT(pbsjobs::extractPBSToDir(kit, kBg, res.record.SnapshotID, whole, vault_, {}), IsOk());
  EXPECT_EQ(TreeOf(whole + "/mail"), TreeOf(a));
  EXPECT_EQ(TreeOf(whole + "/db"), TreeOf(b));

  const std::string part = home_.Join("part");
  ASSERT_THAT(pbsjobs::extractPBSToDir(kit, kBg, res.record.SnapshotID, part, vault_, {"/mail/INBOX"}), IsOk());
  std::map<std::string, std::string> want;
  // As in restores, the chosen folder stays below its archive's name, so the keys start with
  // "mail/INBOX/". The archive "db" must leave no file.
  for (const auto& [name, data] : TreeOf(a + "/INBOX")) want["mail/INBOX/" + name] = data;
  EXPECT_EQ(TreeOf(part), want);

  // A well-formed id of a snapshot that does not exist. The extraction has to fail before it
  // creates the target, which the last line checks.
  const std::string other = "host/auszug/1";
  EXPECT_THAT(pbsjobs::extractPBSToDir(kit, kBg, other, home_.Join("none"), vault_, {}),
              testkit::ErrorMessageIs("kein pxar-Archiv im Snapshot " + other));
  EXPECT_FALSE(sys::PathExists(home_.Join("none")));
}

// One chosen file comes from the chunks under its own byte range only.
TEST_F(PbsJobsTest, OneFileIsRestoredFromTheChunksThatHoldIt) {
  const std::string src = home_.Join("big/data");
  ASSERT_TRUE(sys::MkdirAll(src, 0755));
  // Random data keeps chunks from being equal and stored once, which would spoil the counts below.
  // By name the 1 MiB file sorts between the two large ones, so it has plenty of foreign data on
  // both sides.
  testkit::WriteRandomFile(src + "/a-big.bin", 14u << 20);
  testkit::WriteRandomFile(src + "/m-one.bin", 1u << 20);
  testkit::WriteRandomFile(src + "/z-big.bin", 10u << 20);
  model::ProtectedItem item = EngineHome::FilesItem("big", {src}, vault_.ID);
  home_.Put(item);
  Engine& e = Start();
  JobResult res = e.Backup(kBg, item.ID);
  ASSERT_FALSE(res.err) << res.err->message();

  Server().ClearRequests();
  const std::string out = home_.Join("one");
  JobResult r = e.Restore(kBg, RestoreRequest{.VaultID = vault_.ID, .ItemID = item.ID,
                                              .SnapshotID = res.record.SnapshotID,
                                              .Includes = {"/data/m-one.bin"}, .Target = out});
  ASSERT_FALSE(r.err) << r.err->message();
  EXPECT_EQ(TreeOf(out), (std::map<std::string, std::string>{{"data/m-one.bin", *sys::ReadFile(src + "/m-one.bin")}}));
  const size_t fetched = testkit::CountRequests(Server().Requests(), "GET", "/chunk");
  // The lower bound shows that the log really saw the restore. The upper one leaves room for the
  // file's range to cross chunk borders, and stays below the five chunks the archive has at least.
  EXPECT_GE(fetched, 1u);
  EXPECT_LE(fetched, 3u);
  EXPECT_GE(Server().ChunkCount(), 5u);  // the archive's chunks: most were not fetched
  EXPECT_THAT(Log(r.record), HasSubstr("1 Datei(en) chunk-genau wiederhergestellt"));
}

// Every overwrite policy, into a new folder and to the original places
// (the second source's archive is "data_"), decides as restic restores do:
// never keeps, always replaces, if-newer replaces what is older than the
// archive, if-changed replaces what differs in size or time.
TEST_F(PbsJobsTest, OverwritePoliciesIntoANewFolderAndToTheOriginalPlaces) {
  const std::string a = home_.Join("a/data");
  const std::string b = home_.Join("b/data");
  const int64_t t0 = 1700000000;
  for (const std::string& dir : {a, b}) {
    ASSERT_TRUE(sys::MkdirAll(dir, 0755));
    for (const std::string n : {"same", "older", "newer", "gone"}) {
      ASSERT_TRUE(sys::WriteFile(dir + "/" + n, "archived " + n));
      // Writing sets the time to now, so the time has to be set after the content; prepare keeps
      // the same order.
      SetMtime(dir + "/" + n, t0);
    }
  }
  model::ProtectedItem item = EngineHome::FilesItem("policies", {a, b}, vault_.ID);
  home_.Put(item);
  Engine& e = Start();
  JobResult res = e.Backup(kBg, item.ID);
  ASSERT_FALSE(res.err) << res.err->message();

  // What each existing file looks like before the restore: "same" as
  // archived, "older" and "newer" changed with an older and a newer time,
  // "gone" missing.
  auto prepare = [&](const std::string& dir) {
    ASSERT_TRUE(sys::MkdirAll(dir, 0755));
    ASSERT_TRUE(sys::WriteFile(dir + "/same", "archived same"));
    SetMtime(dir + "/same", t0);
    ASSERT_TRUE(sys::WriteFile(dir + "/older", "local older"));
    SetMtime(dir + "/older", t0 - 100);
    ASSERT_TRUE(sys::WriteFile(dir + "/newer", "local newer"));
    SetMtime(dir + "/newer", t0 + 100);
    (void)::unlink((dir + "/gone").c_str());
  };
  // The flags say whether an existing file is replaced under the policy. "gone" has no flag, since
  // a missing file is restored under every policy.
  struct Case {
    std::string policy;
    bool same_replaced, older_replaced, newer_replaced;
  };
  // For "if-newer" the local time is compared with t0: t0 - 100 is older and replaced, t0 and t0 +
  // 100 are kept. For "if-changed" both changed files differ in time, whichever way. The empty
  // policy behaves as "if-changed".
  const std::vector<Case> cases = {{"never", false, false, false},
                                   {"always", true, true, true},
                                   {"if-newer", false, true, false},
                                   {"if-changed", false, true, true},
                                   {"", false, true, true}};
  for (bool original : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE((original ? "original, " : "new folder, ") + c.policy);
      // The target is passed in the runs to the original places too, where it must not matter: the
      // files are then looked for in a and b.
      const std::string target = home_.Join("restore-" + c.policy);
      const std::vector<std::string> dirs =
          original ? std::vector<std::string>{a, b} : std::vector<std::string>{target + "/data", target + "/data_"};
      std::map<std::string, ino_t> inode;
      for (const auto& d : dirs) {
        // Runs before every restore, because the one before has replaced files and brought "gone"
        // back.
        prepare(d);
        // Taken after prepare and before the restore. The content of "same" reads alike whether it
        // was kept or replaced, so the inode is what proves that it was left alone.
        for (const std::string n : {"same", "older", "newer"}) inode[d + "/" + n] = StateOf(d + "/" + n)->ino;
      }
      JobResult r = e.Restore(kBg, RestoreRequest{.VaultID = vault_.ID, .ItemID = item.ID,
                                                  .SnapshotID = res.record.SnapshotID, .Target = target,
                                                  .ToOriginal = original, .Overwrite = c.policy});
      ASSERT_FALSE(r.err) << r.err->message() << "\n" << Log(r.record);
      // Where the files go, then the policy, each on a line of its own.
      const std::string log = Log(r.record);
      // The "] " is the end of the line's time stamp and the "\n" its end, so each expectation
      // covers a complete message and not a part of a longer one.
      EXPECT_THAT(log, HasSubstr(original ? "] Ziel: ursprünglicher Ort\n" : "] Ziel-Ordner: " + target + "\n"));
      EXPECT_THAT(log, HasSubstr("] Vorhandene Dateien: " + (c.policy.empty() ? "if-changed" : c.policy) + "\n"));
      for (const auto& d : dirs) {
        // A lambda returning nothing, as ASSERT_TRUE needs. Its failure ends the check of this
        // file only, and the remaining files are still looked at.
        auto check = [&](const std::string& n, bool replaced, const std::string& local) {
          const auto st = StateOf(d + "/" + n);
          ASSERT_TRUE(st) << d << "/" << n;
          EXPECT_EQ(st->data, replaced ? "archived " + n : local) << d << "/" << n;
          if (replaced) {
            EXPECT_EQ(st->mtime, t0) << d << "/" << n;
          } else {
            EXPECT_EQ(st->ino, inode[d + "/" + n]) << d << "/" << n << " was replaced";
          }
        };
        check("same", c.same_replaced, "archived same");
        check("older", c.older_replaced, "local older");
        check("newer", c.newer_replaced, "local newer");
        // Passes under "never" as well: that policy protects existing files, and there is none
        // here.
        check("gone", true, "");
      }
    }
  }
  // The staging folder of restores to the original places goes with them.
  for (const auto& n : Names(home_.paths().DataDir)) EXPECT_THAT(n, ::testing::Not(HasSubstr("staging")));
}

// The oracle of the table above for the two rules that compare: restic
// itself restores the same tree into a new folder, and the backup-server
// restore leaves the same contents ("never" and "always" compare nothing).
TEST_F(PbsJobsTest, PoliciesDecideAsResticRestoresDo) {
  const std::string src = home_.Join("oracle/data");
  const int64_t t0 = 1700000000;
  ASSERT_TRUE(sys::MkdirAll(src, 0755));
  // "sized" is added to the four files of the policy table: it differs from the archive in size
  // alone, which the table does not cover.
  for (const std::string n : {"same", "older", "newer", "gone", "sized"}) {
    ASSERT_TRUE(sys::WriteFile(src + "/" + n, "archived " + n));
    SetMtime(src + "/" + n, t0);
  }
  model::Vault restic_vault = home_.SharedVault();
  home_.Put(restic_vault);
  model::ProtectedItem on_pbs = EngineHome::FilesItem("oracle", {src}, vault_.ID);
  // Two items over the same source, so that both vaults hold the same tree with the same times.
  model::ProtectedItem on_restic = EngineHome::FilesItem("oracle", {src}, restic_vault.ID);
  home_.Put(on_pbs);
  home_.Put(on_restic);
  Engine& e = Start();
  JobResult pbs_backup = e.Backup(kBg, on_pbs.ID);
  ASSERT_FALSE(pbs_backup.err) << pbs_backup.err->message();
  JobResult restic_backup = e.Backup(kBg, on_restic.ID);
  ASSERT_FALSE(restic_backup.err) << restic_backup.err->message();

  auto prepare = [&](const std::string& dir) {
    ASSERT_TRUE(sys::MkdirAll(dir, 0755));
    ASSERT_TRUE(sys::WriteFile(dir + "/same", "archived same"));
    SetMtime(dir + "/same", t0);
    ASSERT_TRUE(sys::WriteFile(dir + "/older", "local older"));
    SetMtime(dir + "/older", t0 - 100);
    ASSERT_TRUE(sys::WriteFile(dir + "/newer", "local newer"));
    SetMtime(dir + "/newer", t0 + 100);
    // Same time, other size.
    ASSERT_TRUE(sys::WriteFile(dir + "/sized", "local, longer than the archived one"));
    SetMtime(dir + "/sized", t0);
  };
  for (const std::string policy : {"if-newer", "if-changed"}) {
    SCOPED_TRACE(policy);
    const std::string by_restic = home_.Join("by-restic-" + policy);
    const std::string by_pbs = home_.Join("by-pbs-" + policy);
    // restic recreates the absolute source path below its target, while the backup-server restore
    // makes a folder with the archive's name. The same files are therefore prepared, and later
    // compared, at two different depths.
    prepare(by_restic + src);
    prepare(by_pbs + "/data");
    JobResult r1 = e.Restore(kBg, RestoreRequest{.VaultID = restic_vault.ID, .ItemID = on_restic.ID,
                                                 .SnapshotID = restic_backup.record.SnapshotID,
                                                 .Target = by_restic, .Overwrite = policy});
    ASSERT_FALSE(r1.err) << r1.err->message();
    JobResult r2 = e.Restore(kBg, RestoreRequest{.VaultID = vault_.ID, .ItemID = on_pbs.ID,
                                                 .SnapshotID = pbs_backup.record.SnapshotID, .Target = by_pbs,
                                                 .Overwrite = policy});
    ASSERT_FALSE(r2.err) << r2.err->message();
    const auto want = TreeOf(by_restic + src);
    // Guards the comparison below, which two empty trees would pass as well.
    EXPECT_EQ(want.size(), 5u);
    EXPECT_EQ(TreeOf(by_pbs + "/data"), want);
  }
}

// Server paths are data: a file list naming ".." is restored beneath the
// target with the name rewritten, counted and logged; "v1..2.txt" is kept.
TEST_F(PbsJobsTest, NamesFromTheFileListStayBeneathTheTarget) {
  const std::string src = home_.Join("hostile/data");
  ASSERT_TRUE(sys::MkdirAll(src, 0755));
  ASSERT_TRUE(sys::WriteFile(src + "/x", "payload-x"));
  ASSERT_TRUE(sys::WriteFile(src + "/v1..2.txt", "payload-v"));
  {
    // The snapshot is built by hand with the client, since a backup by the engine would upload a
    // true file list. The block closes the client before the wait for the server and the restore.
    pbs::Client c(testkit::SharedPbsConfig());
    auto op = c.WithOpContext(kBg);
    ASSERT_TRUE(c.Connect("host", "hostile", 1700000000));
    pbs::DirectoryUploadResult up = c.BackupDirectory(kBg, src, "data.pxar.didx");
    ASSERT_TRUE(up.ok());
    std::vector<pbs::PxarEntry> list;
    for (pbs::PxarEntry en : up.files) {
      // Only the list is altered. The archive still calls the file "/x", and the entry keeps its
      // other fields, so the restore can still find the content under the changed name.
      if (en.Path == "/x") en.Path = "/../x";
      list.push_back(en);
    }
    // The list has to go up before the snapshot is finished, as a finished snapshot takes no more
    // files.
    ASSERT_TRUE(c.UploadFileList("data", list));
    ASSERT_TRUE(c.FinishSnapshot());
    ASSERT_TRUE(c.Close());
  }
  ASSERT_TRUE(Server().WaitIdle(5s));
  Engine& e = Start();
  const std::string out = home_.Join("t/out");
  // No item is named; vault and snapshot id are enough for a restore into a folder. "/data/.."
  // selects the entry by its name in the list, before any rewriting.
  JobResult r = e.Restore(kBg, RestoreRequest{.VaultID = vault_.ID, .SnapshotID = "host/hostile/1700000000",
                                              .Includes = {"/data/..", "/data/v1..2.txt"}, .Target = out});
  ASSERT_FALSE(r.err) << r.err->message();
  // Looks at the parent of the target, so a file that left out/data or out itself would show up as
  // an extra key.
  EXPECT_EQ(TreeOf(home_.Join("t")),
            (std::map<std::string, std::string>{{"out/data/_/x", "payload-x"}, {"out/data/v1..2.txt", "payload-v"}}));
  EXPECT_THAT(Log(r.record), HasSubstr("WARN: 1 Einträge mit Namen, die nicht als Dateiname taugen"));
}

// The same for an archive without file list, restored from its stream:
// names rewritten beneath the target, the archive's modes (within the
// creation mask) and times kept.
TEST_F(PbsJobsTest, NamesAndModesFromTheArchiveStream) {
  std::string ar;
  // One item of the archive: type and size as 8-byte little-endian numbers, then the body. The
  // size includes these 16 bytes, so the 9 bytes of "payload-x" are written with size 25.
  auto elem = [&ar](uint64_t type, const std::string& body) {
    pbs::AppendLe64(ar, type);
    pbs::AppendLe64(ar, 16 + body.size());
    ar += body;
  };
  // The body is 40 bytes long, with the mode at offset 0 and the time at 24. The zeros between and
  // after them hold the fields in place.
  auto entry = [&elem](uint64_t mode, uint64_t mtime) {
    std::string body;
    pbs::AppendLe64(body, mode);
    body += std::string(16, '\0');
    pbs::AppendLe64(body, mtime);
    body += std::string(8, '\0');
    elem(pbs::kPxarEntry, body);
  };
  // The name carries a closing NUL that counts into the size: ".." is 3 bytes of body and has size
  // 19.
  auto name = [&elem](const std::string& n) { elem(pbs::kPxarFilename, n + std::string(1, '\0')); };
  // Ends a folder. The tail is three 8-byte numbers, 24 bytes, and its last number is the size of
  // the whole item with its header: 16 + 24 = 40.
  auto goodbye = [&elem] {
    std::string tail;
    pbs::AppendLe64(tail, pbs::kPxarGoodbyeTail);
    pbs::AppendLe64(tail, 0);
    pbs::AppendLe64(tail, 40);
    elem(pbs::kPxarGoodbye, tail);
  };
  // The root has an entry but no name; everything below it is a name followed by its entry. The
  // first goodbye closes the folder ".." after x, so "v1..2.txt" lies in the root, and the second
  // goodbye closes the root.
  entry(040777, 0);
  name("..");
  entry(040777, 0);
  name("x");
  entry(0100644, 1000);
  elem(pbs::kPxarPayload, "payload-x");
  goodbye();
  name("v1..2.txt");
  entry(0100640, 1234);
  elem(pbs::kPxarPayload, "payload-v");
  goodbye();
  // Put on the server as it is, with no file list beside it, so the restore has only the stream to
  // take names from.
  testkit::StorePbsSnapshot("stream", 1700000000, {{"data.pxar.didx", ar}});
  Engine& e = Start();
  const std::string out = home_.Join("t/out");
  JobResult r = e.Restore(kBg, RestoreRequest{.VaultID = vault_.ID, .SnapshotID = "host/stream/1700000000",
                                              .Target = out});
  ASSERT_FALSE(r.err) << r.err->message() << Log(r.record);
  EXPECT_EQ(TreeOf(home_.Join("t")),
            (std::map<std::string, std::string>{{"out/data/_/x", "payload-x"}, {"out/data/v1..2.txt", "payload-v"}}));
  const auto v = StateOf(out + "/data/v1..2.txt");
  // 0640 has no bits that the usual mask 022 removes, so it arrives unchanged there; a stricter
  // mask would cut it.
  EXPECT_EQ(v->mode, 0640 & ~Umask());
  EXPECT_EQ(v->mtime, 1234);
  // Two entries have ".." in their path, the folder and x inside it, where the file list of the
  // test above had one. "v1..2.txt" is a valid name and is not counted.
  EXPECT_THAT(Log(r.record), HasSubstr("WARN: 2 Einträge mit Namen, die nicht als Dateiname taugen"));
}

TEST_F(PbsJobsTest, ARestoreToTheOriginalPlaceNeedsTheSourceStillConfigured) {
  const std::string a = home_.Join("a/data");
  testkit::WriteTree(a, 1, 10);
  model::ProtectedItem item = EngineHome::FilesItem("gone", {a}, vault_.ID);
  home_.Put(item);
  Engine& e = Start();
  JobResult res = e.Backup(kBg, item.ID);
  ASSERT_FALSE(res.err);
  // Changed after the backup, so the snapshot still holds the archive "data" while the item's only
  // source now gives "other". The restore looks the folder up in the item as it is stored now.
  item.Sources = {home_.Join("other")};
  home_.Put(item);
  JobResult r = e.Restore(kBg, RestoreRequest{.VaultID = vault_.ID, .ItemID = item.ID,
                                              .SnapshotID = res.record.SnapshotID, .ToOriginal = true});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), "Originalort für Archiv \"data\" nicht gefunden (Quelle nicht mehr konfiguriert)");
  EXPECT_EQ(home_.Row(r.record.ID)->Status, "error");
}

// The target folder is judged where it leads when the job reaches it, not
// only when the restore is asked for: a link swapped in at the target or at
// a folder above it once the job runs (here when it announces its first
// archive) and leading into a system folder is refused then, and nothing
// is written there; a link at the archive's folder, a name the restore
// makes, is never followed. A link that another user put into a folder
// everyone may write (sticky) is not followed; the operator's own link
// there is.
TEST_F(PbsJobsTest, TheTargetIsReachedWhenTheJobWritesAndNoLinkOfAnotherUserIsFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to write in /etc and to plant links of another user";
  const std::string src = home_.Join("w/data");
  ASSERT_TRUE(sys::MkdirAll(src + "/sub", 0755));
  ASSERT_TRUE(sys::WriteFile(src + "/a.txt", "payload-a"));
  ASSERT_TRUE(sys::WriteFile(src + "/sub/b.txt", "payload-b"));
  model::ProtectedItem item = EngineHome::FilesItem("wohin", {src}, vault_.ID);
  home_.Put(item);

  // Runs the step of the case on the job's first progress event: the job
  // runs, the request was accepted long before.
  class SwapBus final : public model::Bus {
   public:
    // Wraps the home's own bus and passes events on to it, so whatever listens there still sees
    // the job.
    explicit SwapBus(std::shared_ptr<model::Bus> inner) : inner_(std::move(inner)) {}
    void JobDone(const model::JobRecord& job) override { inner_->JobDone(job); }
    void JobProgress(const model::Progress& p) override {
      // The exchange empties step before running it, so it runs once however many events follow.
      // Only restore events count, so the backup before the cases cannot use it up. The swap is
      // done before the event is passed on, while the job is waiting in this call.
      if (p.Type == "restore" && step) std::exchange(step, nullptr)();
      inner_->JobProgress(p);
    }
    std::function<void()> step;

   private:
    std::shared_ptr<model::Bus> inner_;
  };
  auto swap = std::make_shared<SwapBus>(home_.bus);
  // Installed before the engine starts; step is still empty then and is filled anew for each case.
  home_.sink = swap;
  Engine& e = Start();
  JobResult backup = e.Backup(kBg, item.ID);
  ASSERT_FALSE(backup.err) << backup.err->message();

  // The folders and links of the cases, planted by a helper: a work folder, a shared folder with
  // one link of another user and one of the operator, and a place below /etc.
  testkit::LinkedTargets places(home_.Join("targets"));
  ASSERT_TRUE(places.planted);

  // In the last three cases the link stands there before the restore begins, so they have no step
  // to run. leads_to is examined in every case: for files that must not be there, or in the last
  // one for those that must.
  const struct {
    const char* name;
    std::string target;
    std::vector<std::string> includes;
    std::function<void()> once_running;  // none: nothing changes
    std::string leads_to;                // where a followed link would take the files
    std::string refused;                 // "": restored there
  } cases[] = {
      {"the target, swapped for a link into /etc",
       places.work + "/t1",
       {},
       testkit::LinkedTargets::SwapForLink(places.work + "/t1", places.system.Join("a")),
       places.system.Join("a"),
       testkit::kRefusedSystemEtc},
      {"a folder above it, swapped for a link into /etc",
       places.work + "/up/out",
       {"/data/sub"},
       testkit::LinkedTargets::SwapForLink(places.work + "/up", places.system.Join("b")),
       places.system.Join("b"),
       testkit::kRefusedSystemEtc},
      {"the archive's folder below the target, swapped for a link into /etc",
       places.work + "/t3",
       {},
       testkit::LinkedTargets::SwapForLink(places.work + "/t3/data", places.system.Join("c")),
       places.system.Join("c"),
       places.work + "/t3/data: kein Ordner (symbolischer Link oder Datei im Weg)"},
      {"another user's link in a shared folder",
       places.shared + "/theirs",
       {},
       nullptr,
       places.theirs_lead.path(),
       "not followed"},
      {"a folder below that link",
       places.shared + "/theirs/below",
       {"/data/sub"},
       nullptr,
       places.theirs_lead.path(),
       "not followed"},
      {"the operator's own link there", places.shared + "/mine", {}, nullptr, places.mine_lead.path(), ""},
  };
  // The swaps need a real folder to replace, and the links need a real folder to lead to. Without
  // the latter a restore could fail on a dangling link and pass the check for the wrong reason.
  for (const std::string& folder : {places.work + "/t1", places.work + "/up/out", places.work + "/t3/data",
                                    places.system.Join("a"), places.system.Join("b"), places.system.Join("c")}) {
    ASSERT_TRUE(sys::MkdirAll(folder, 0755));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy of the case's step, since running it empties the member. After the restore an empty
    // member shows that the job got as far as reporting progress.
    swap->step = c.once_running;
    JobResult r = e.Restore(kBg, RestoreRequest{.VaultID = vault_.ID, .ItemID = item.ID,
                                                .SnapshotID = backup.record.SnapshotID, .Includes = c.includes,
                                                .Target = c.target});
    EXPECT_FALSE(swap->step) << "the job never ran";
    if (c.refused.empty()) {
      ASSERT_FALSE(r.err) << r.err->message();
      EXPECT_EQ(TreeOf(c.leads_to), (std::map<std::string, std::string>{{"data/a.txt", "payload-a"},
                                                                        {"data/sub/b.txt", "payload-b"}}));
      continue;
    }
    // Checked before the error, so files written through the link are reported even when the job
    // failed afterwards.
    EXPECT_THAT(Names(c.leads_to), ::testing::IsEmpty()) << "written where the link leads";
    // Adds a failure and goes on, where an assertion would end the test and leave the remaining
    // cases untried. The error must not be read when there is none.
    if (!r.err) {
      ADD_FAILURE() << "restored through the link";
      continue;
    }
    EXPECT_THAT(r.err->message(), HasSubstr(c.refused));
    EXPECT_EQ(home_.Row(r.record.ID)->Status, "error");
    EXPECT_THAT(Log(r.record), HasSubstr("FEHLER: "));
  }
}

// The archive's folder is a name the restore makes below the target. Where
// it stands already in a folder that everyone may write (sticky, as /tmp),
// made first by another user or open to others' writes, the restore fails
// naming the folder and its owner, and nothing of the archive goes into it
// (that user could read, move or replace root's files there). A folder of
// the operator's own is used as before, also the one a first restore into
// the same target made.
TEST_F(PbsJobsTest, AnArchiveFolderThatAnotherUserMayWriteIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders to another user";
  const std::string src = home_.Join("w/data");
  ASSERT_TRUE(sys::MkdirAll(src + "/sub", 0755));
  ASSERT_TRUE(sys::WriteFile(src + "/a.txt", "payload-a"));
  ASSERT_TRUE(sys::WriteFile(src + "/sub/b.txt", "payload-b"));
  // One file is readable by its owner only, so the archive holds something that a folder open to
  // another user would expose.
  ASSERT_EQ(::chmod((src + "/sub/b.txt").c_str(), 0600), 0);
  model::ProtectedItem item = EngineHome::FilesItem("fremd", {src}, vault_.ID);
  home_.Put(item);
  Engine& e = Start();
  JobResult backup = e.Backup(kBg, item.ID);
  ASSERT_FALSE(backup.err) << backup.err->message();
  const std::string work = home_.Join("targets");
  ASSERT_TRUE(sys::MkdirAll(work, 0755));

  const std::map<std::string, std::string> whole = {{"data/a.txt", "payload-a"}, {"data/sub/b.txt", "payload-b"}};
  const std::map<std::string, std::string> chosen = {{"data/sub/b.txt", "payload-b"}};
  // Numbers the targets, so that each run has a shared folder of its own and finds nothing from
  // the run before.
  int n = 0;
  for (const testkit::FoundFolder& found : testkit::FoundFolders()) {
    // The whole snapshot from the archive's stream, and one folder of it
    // from the file list.
    for (const bool selective : {false, true}) {
      SCOPED_TRACE(std::string(found.name) + (selective ? ", chosen files" : ", whole"));
      const std::string target = work + "/shared" + std::to_string(++n);
      ASSERT_TRUE(testkit::MakeSharedFolder(target));
      const std::string folder = target + "/data";
      // Planted before the restore and at the very name the restore would create, "data" for the
      // archive data.pxar.didx.
      ASSERT_TRUE(testkit::MakeFoundFolder(folder, found));
      JobResult r = e.Restore(kBg, RestoreRequest{.VaultID = vault_.ID, .ItemID = item.ID,
                                                  .SnapshotID = backup.record.SnapshotID,
                                                  .Includes = selective ? std::vector<std::string>{"/data/sub"}
                                                                        : std::vector<std::string>{},
                                                  .Target = target});
      // Folders that count as the operator's own are accepted, and both ways of restoring must
      // then give their full result.
      if (!found.refused) {
        ASSERT_FALSE(r.err) << r.err->message();
        EXPECT_EQ(TreeOf(target), selective ? chosen : whole);
        continue;
      }
      // An expectation that does not stop, placed before the assertion on the error: if the
      // restore goes through, both the files and the missing error are reported.
      EXPECT_THAT(Names(folder), ::testing::IsEmpty()) << "written into the folder";
      ASSERT_TRUE(r.err) << "restored into the folder";
      EXPECT_THAT(r.err->message(), HasSubstr(folder));
      EXPECT_THAT(r.err->message(), HasSubstr("uid " + std::to_string(found.owner)));
      // The kind of the error has to survive the text added around it, so that callers can
      // recognise it without reading the message.
      EXPECT_TRUE(r.err->Is(sys::ErrForeignFolder)) << r.err->message();
      EXPECT_EQ(home_.Row(r.record.ID)->Status, "error");
      EXPECT_THAT(Log(r.record), HasSubstr("FEHLER: "));
      struct stat st {};
      ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
      // A refused folder stays as it was found. The restore must not take it over by changing its
      // owner or mode.
      EXPECT_EQ(st.st_uid, found.owner);
      EXPECT_EQ(st.st_mode & 07777, found.mode);
    }
  }

  // Nothing planted: the folder the first restore makes is the operator's
  // own and open to no one else, so the next restore there goes in too.
  const std::string again = work + "/again";
  ASSERT_TRUE(testkit::MakeSharedFolder(again));
  // The first round creates the folder and the second finds it. Both must pass, as the check for
  // foreign folders would otherwise block every repeated restore into the same target.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "first restore" : "second restore");
    JobResult r = e.Restore(kBg, RestoreRequest{.VaultID = vault_.ID, .ItemID = item.ID,
                                                .SnapshotID = backup.record.SnapshotID, .Target = again});
    ASSERT_FALSE(r.err) << r.err->message();
    EXPECT_EQ(TreeOf(again), whole);
    struct stat st {};
    ASSERT_EQ(::lstat((again + "/data").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    // Only write access for group and others is ruled out; whether they may read depends on the
    // mask and is left open.
    EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u);
  }
}

// --- encrypted and append-only vaults ---

// A target on a mount that shows every folder as nobody's (ntfs-3g with
// uid=, as NAS shares and USB disks are mounted): the archive folder the
// restore makes there is its own, and the whole snapshot, or the files
// chosen from it, go in.
TEST_F(PbsJobsTest, OnAMountThatShowsEveryFolderAsNobodysTheArchiveFolderItMakesIsItsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  const std::string src = home_.Join("w/data");
  ASSERT_TRUE(sys::MkdirAll(src + "/sub", 0755));
  ASSERT_TRUE(sys::WriteFile(src + "/a.txt", "payload-a"));
  ASSERT_TRUE(sys::WriteFile(src + "/sub/b.txt", "payload-b"));
  model::ProtectedItem item = EngineHome::FilesItem("nas", {src}, vault_.ID);
  home_.Put(item);
  Engine& e = Start();
  JobResult backup = e.Backup(kBg, item.ID);
  ASSERT_FALSE(backup.err) << backup.err->message();
  // Mounted after the backup, so the source lies on an ordinary file system. Where the mount is
  // not possible the test is skipped and not failed.
  auto mounted = testkit::MountNtfsAsNobody(home_.Join("nas"), 022);
  if (!mounted) GTEST_SKIP() << "cannot mount ntfs-3g: " << mounted.error().message();
  for (const bool selective : {false, true}) {
    SCOPED_TRACE(selective ? "chosen files" : "whole");
    // Neither folder exists yet, so the restore creates both the target and the archive's folder
    // on the mount. Ownership as shown there cannot prove who made them.
    const std::string target = home_.Join(selective ? "nas/chosen" : "nas/whole");
    JobResult r = e.Restore(kBg, RestoreRequest{.VaultID = vault_.ID, .ItemID = item.ID,
                                                .SnapshotID = backup.record.SnapshotID,
                                                .Includes = selective ? std::vector<std::string>{"/data/sub"}
                                                                      : std::vector<std::string>{},
                                                .Target = target});
    ASSERT_FALSE(r.err) << r.err->message();
    EXPECT_EQ(home_.Row(r.record.ID)->Status, "success");
    const std::map<std::string, std::string> want =
        selective ? std::map<std::string, std::string>{{"data/sub/b.txt", "payload-b"}}
                  : std::map<std::string, std::string>{{"data/a.txt", "payload-a"}, {"data/sub/b.txt", "payload-b"}};
    EXPECT_EQ(TreeOf(target), want);
  }
}

TEST_F(PbsJobsTest, AnEncryptedVaultRestoresWithItsKeyAndRefusesWithoutIt) {
  // A key of 32 bytes, sealed like the vault's other secrets. The vault has to be stored again for
  // the engine to see the key.
  vault_.PBS->EncKeySealed = home_.Seal(std::string(32, 'k'));
  vault_.PBS->EncryptAtRest = true;
  home_.Put(vault_);
  const std::string src = home_.Join("enc/data");
  testkit::WriteTree(src, 3, 3000);
  model::ProtectedItem item = EngineHome::FilesItem("enc", {src}, vault_.ID);
  home_.Put(item);
  Engine& e = Start();
  JobResult res = e.Backup(kBg, item.ID);
  ASSERT_FALSE(res.err) << res.err->message();

  JobResult r = e.Restore(kBg, RestoreRequest{.VaultID = vault_.ID, .ItemID = item.ID,
                                              .SnapshotID = res.record.SnapshotID, .Target = home_.Join("o1")});
  ASSERT_FALSE(r.err) << r.err->message();
  EXPECT_EQ(TreeOf(home_.Join("o1/data")), TreeOf(src));
  // A second way to the data: the whole restore reads the archive, while a single file is looked
  // up in the file list. Both have to decrypt.
  JobResult one = e.Restore(kBg, RestoreRequest{.VaultID = vault_.ID, .ItemID = item.ID,
                                                .SnapshotID = res.record.SnapshotID, .Includes = {"/data/f1.txt"},
                                                .Target = home_.Join("o2")});
  ASSERT_FALSE(one.err) << one.err->message();
  EXPECT_EQ(TreeOf(home_.Join("o2")), (std::map<std::string, std::string>{{"data/f1.txt", *sys::ReadFile(src + "/f1.txt")}}));

  // Only the key is taken away, and the vault still says that it encrypts. The snapshot on the
  // server remains encrypted, so restoring and browsing must both refuse, with the same text.
  vault_.PBS->EncKeySealed = Bytes();
  home_.Put(vault_);
  const std::string refusal =
      "dieser Snapshot ist verschlüsselt, aber für das Speicherziel ist kein Schlüssel hinterlegt — "
      "Wiederherstellung nicht möglich";
  JobResult no_key = e.Restore(kBg, RestoreRequest{.VaultID = vault_.ID, .ItemID = item.ID,
                                                   .SnapshotID = res.record.SnapshotID, .Target = home_.Join("o3")});
  ASSERT_TRUE(no_key.err);
  EXPECT_EQ(no_key.err->message(), refusal);
  EXPECT_EQ(home_.Row(no_key.record.ID)->Error, refusal);
  EXPECT_THAT(e.Browse(kBg, vault_.ID, res.record.SnapshotID, "/data"), testkit::ErrorMessageIs(refusal));
  // The refusal must come before any content is written, so no undecrypted bytes may appear under
  // the file's name.
  EXPECT_FALSE(sys::PathExists(home_.Join("o3/data/f1.txt")));
}

TEST_F(PbsJobsTest, AppendOnlyVaultsProtectTheSnapshotAndWarnWhenRefused) {
  vault_.AppendOnly = true;
  home_.Put(vault_);
  const std::string src = home_.Join("ao/data");
  testkit::WriteTree(src, 1, 10);
  model::ProtectedItem item = EngineHome::FilesItem("ao", {src}, vault_.ID);
  home_.Put(item);
  Engine& e = Start();
  JobResult res = e.Backup(kBg, item.ID);
  ASSERT_FALSE(res.err) << res.err->message();
  EXPECT_EQ(res.record.Status, "success");
  // The server marks a protected snapshot with a file in its folder, so this looks at the result
  // and not at the request.
  EXPECT_TRUE(sys::PathExists(Server().SnapshotDir("host", "ao", clock_.load()) + "/.protected"));

  Tick();
  // The fault hits the protection request alone. The backup has finished by then, which is why the
  // job ends as a warning with no error and the snapshot stays.
  Server().AddFault({.path = "/protected", .status = 403, .body = "{\"message\":\"permission check failed\"}"});
  JobResult refused = e.Backup(kBg, item.ID);
  EXPECT_FALSE(refused.err);
  EXPECT_EQ(refused.record.Status, "warning");
  EXPECT_THAT(refused.record.Error, HasSubstr("PBS-Snapshot konnte nicht als geschützt markiert werden"));
  EXPECT_THAT(refused.record.Error, HasSubstr("403"));
  EXPECT_EQ(home_.Row(refused.record.ID)->Status, "warning");
  // After Tick the clock names the second snapshot, so this does not look at the first, whose
  // marker is still there.
  EXPECT_FALSE(sys::PathExists(Server().SnapshotDir("host", "ao", clock_.load()) + "/.protected"));
}

// --- failures ---

// A file list the server refuses costs only the list: the job succeeds
// with the WARN line, and a chosen file is restored from the archive.
TEST_F(PbsJobsTest, AFailingFileListUploadOnlyWarns) {
  const std::string src = home_.Join("fl/data");
  testkit::WriteTree(src, 3, 1000);
  model::ProtectedItem item = EngineHome::FilesItem("file list", {src}, vault_.ID);
  home_.Put(item);
  Engine& e = Start();
  // The query text limits the fault to the file list. The snapshot's index is a blob too and has
  // to get through, or the backup could not be finished.
  Server().AddFault({.path = "/blob", .query_contains = "data.pxarlist.blob", .status = 500, .body = "Platte voll"});
  JobResult r = e.Backup(kBg, item.ID);
  ASSERT_FALSE(r.err) << r.err->message();
  // Plain success with an empty error, unlike the refused protection above, which gives a warning:
  // the missing list is reported in the log alone.
  EXPECT_EQ(r.record.Status, "success");
  EXPECT_EQ(home_.Row(r.record.ID)->Status, "success");
  EXPECT_EQ(home_.Row(r.record.ID)->Error, "");
  const std::string log = Log(r.record);
  EXPECT_THAT(log, HasSubstr("] WARN: Datei-Index für data konnte nicht gespeichert werden: "));
  EXPECT_THAT(log, HasSubstr("Platte voll"));
  EXPECT_THAT(log, HasSubstr("] FERTIG: Snapshot " + r.record.SnapshotID));
  auto snaps = ServerSnapshots();
  ASSERT_EQ(snaps.size(), 1u);
  std::vector<std::string> files = snaps[0].Files;
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"data.pxar.didx", "index.json.blob"}));

  const std::string out = home_.Join("fl-out");
  // With no list to look the file up in, the restore reads through the archive and picks the file
  // out. The result is the same, only the way there is longer, and the log says so.
  JobResult back = e.Restore(kBg, RestoreRequest{.VaultID = vault_.ID, .ItemID = item.ID,
                                                 .SnapshotID = r.record.SnapshotID, .Includes = {"/data/f1.txt"},
                                                 .Target = out});
  ASSERT_FALSE(back.err) << back.err->message() << "\n" << Log(back.record);
  EXPECT_EQ(TreeOf(out), (std::map<std::string, std::string>{{"data/f1.txt", *sys::ReadFile(src + "/f1.txt")}}));
  EXPECT_THAT(Log(back.record), HasSubstr("(kein Index — streame das Archiv)"));
}

// Each failure ends the row with its status and text, comes back as the
// job's error, and leaves no unfinished snapshot on the server.
TEST_F(PbsJobsTest, FailuresEndTheRowAndLeaveNoUnfinishedSnapshot) {
  const std::string src = home_.Join("f/data");
  ASSERT_TRUE(sys::MkdirAll(src, 0755));
  // Random and large enough for more than one chunk. The faults below skip the first chunk
  // request, so the upload has to get beyond it to fail midway.
  testkit::WriteRandomFile(src + "/big.bin", 6u << 20);
  testkit::WriteTree(src + "/small", 3, 100);
  model::ProtectedItem item = EngineHome::FilesItem("fail", {src}, vault_.ID);
  home_.Put(item);
  Engine& e = Start();

  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string status;
    std::string error_part;
  };
  // A copy, so that vault_ itself stays usable and can be stored again before each case.
  model::Vault down = vault_;
  const std::vector<Case> cases = {
      {"server down",
       [&] {
         down.PBS->Port = 1;  // nothing listens there
         home_.Put(down);
       },
       "error", "PBS-Backup von " + src},
      {"401",
       [&] {
         model::Vault bad = vault_;
         bad.PBS->TokenSealed = home_.Seal("falsch");
         home_.Put(bad);
       },
       "error", "401"},
      {"500 on a chunk",
       [&] { Server().AddFault({.path = "/dynamic_chunk", .skip = 1, .status = 500, .body = "disk full"}); },
       "error", "HTTP 500"},
      {"dropped mid-upload",
       [&] { Server().AddFault({.path = "/dynamic_chunk", .kind = testkit::PbsFault::Kind::kDrop, .skip = 1}); },
       "error", "PBS-Backup von " + src},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before may have stored a broken vault or left a fault armed, so both are undone
    // first. arrange must follow, as it sets up the next failure.
    home_.Put(vault_);
    Server().ClearFaults();
    c.arrange();
    Tick();
    JobResult r = e.Backup(kBg, item.ID);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.record.Status, c.status);
    EXPECT_THAT(r.record.Error, HasSubstr(c.error_part));
    EXPECT_EQ(home_.Row(r.record.ID)->Status, c.status);
    // The same text has to reach the stored row and the caller, and the record handed back as
    // well.
    EXPECT_EQ(home_.Row(r.record.ID)->Error, r.err->message());
    EXPECT_THAT(Log(r.record), HasSubstr("FEHLER: "));
    Server().ClearFaults();
    // The server discards an unfinished snapshot once the connection is gone, which takes a moment
    // after the job has ended. Listing at once could still find it.
    ASSERT_TRUE(Server().WaitIdle(5s));
    EXPECT_TRUE(ServerSnapshots().empty());
  }

  // Cancelled while a chunk upload hangs.
  home_.Put(vault_);
  // Holds chunk uploads back for 300 ms, so the job is still uploading when the other thread
  // cancels it.
  Server().AddFault({.path = "/dynamic_chunk", .kind = testkit::PbsFault::Kind::kDelay, .times = -1,
                     .delay = 300ms});
  Tick();
  CancellableContext job = WithCancel(kBg);
  // Backup blocks this thread until the job ends, so the cancelling needs one of its own. It waits
  // for a progress event that names an upload to the server and then cancels; if none comes in 20
  // s it cancels all the same, and the test does not hang.
  std::thread canceller([&] {
    home_.bus->WaitFor([](const auto& ev) { return !ev.done && ev.progress.Type == "backup" &&
                                                  !ev.progress.CurrentFiles.empty() &&
                                                  ev.progress.CurrentFiles[0].find("→ PBS") != std::string::npos; },
                       20s);
    job.cancel();
  });
  JobResult r = e.Backup(job.ctx, item.ID);
  // Joined before the first assertion: a failing one would leave the test, and destroying a thread
  // that is still joinable ends the process.
  canceller.join();
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.record.Status, "cancelled");
  // A cancelled job has a status of its own and this fixed text, whatever error the interrupted
  // upload produced.
  EXPECT_EQ(home_.Row(r.record.ID)->Error, "cancelled");
  Server().ClearFaults();
  ASSERT_TRUE(Server().WaitIdle(5s));
  EXPECT_TRUE(ServerSnapshots().empty());
}

// An exception thrown inside the job (here by the event sink while the
// upload reports progress) ends the row as "error"; the caller gets the
// error, not the exception.
TEST_F(PbsJobsTest, AnExceptionInsideTheJobEndsItsRowAsError) {
  class ThrowingBus final : public model::Bus {
   public:
    void JobDone(const model::JobRecord&) override {}
    void JobProgress(const model::Progress& p) override {
      // Throws only once files are on their way to the server, so the exception strikes in the
      // middle of an open backup and not before it has begun.
      if (!p.CurrentFiles.empty() && p.CurrentFiles[0].find("→ PBS") != std::string::npos) {
        throw std::runtime_error("sink broke");
      }
    }
  };
  home_.sink = std::make_shared<ThrowingBus>();
  const std::string src = home_.Join("x/data");
  testkit::WriteTree(src, 2, 100);
  model::ProtectedItem item = EngineHome::FilesItem("boom", {src}, vault_.ID);
  home_.Put(item);
  Engine& e = Start();
  JobResult r = e.Backup(kBg, item.ID);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), "interner Fehler (abgefangen): sink broke");
  // Read from the stored row, since this bus ignores the event for finished jobs. The waiting and
  // listing below check that the open snapshot was given up as well.
  EXPECT_EQ(home_.Row(r.record.ID)->Status, "error");
  ASSERT_TRUE(Server().WaitIdle(5s));
  EXPECT_TRUE(ServerSnapshots().empty());
}

TEST_F(PbsJobsTest, ItemsThatAreNoFoldersAreRefusedClearly) {
  Engine& e = Start();
  // An item without sources is accepted when it is stored; the job is what refuses it, and the
  // reason ends up in its record.
  model::ProtectedItem none = EngineHome::FilesItem("leer", {}, vault_.ID);
  home_.Put(none);
  JobResult r = e.Backup(kBg, none.ID);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.record.Error, "Sicherung \"leer\" hat keine Quellordner");

  model::ProtectedItem block = EngineHome::FilesItem("block", {}, vault_.ID);
  block.BackupType = "linuximage";
  block.LinuxImage = model::LinuxImageCfg{};
  block.LinuxImage->Device = "/dev/sda";
  home_.Put(block);
  // Confirms that the item is taken for a block image. Otherwise the job could fail for its
  // missing source folders, and the test would check the wrong refusal.
  ASSERT_EQ(block.Kind(), "linuximage");
  JobResult lb = e.Backup(kBg, block.ID);
  ASSERT_TRUE(lb.err);
  EXPECT_EQ(home_.Row(lb.record.ID)->Status, "error");
  EXPECT_THAT(lb.record.Error, HasSubstr("auf einem Proxmox-Backup-Server-Speicherziel nicht möglich"));
  // Covers both items: neither refusal may leave a snapshot on the server.
  EXPECT_TRUE(ServerSnapshots().empty());
}

}  // namespace
}  // namespace corvid::engine
