// The restore job against real restic, the restore-target guard, and the
// relocation of staged files to their original places.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "testing/background.h"
#include "testing/enginekit/enginekit.h"
#include "testing/enginekit/pbs.h"
#include "testing/matchers.h"

namespace corvid::engine {
namespace {

using testkit::EngineHome;
using testkit::ErrorMessageIs;
using testkit::IsOk;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

using testkit::kBg;

struct stat Lstat(const std::string& path) {
  struct stat st {};
  (void)::lstat(path.c_str(), &st);
  return st;
}

void SetMtime(const std::string& path, int64_t sec) {
  const struct timespec times[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Entries of the engine's work folder that are restore staging folders.
std::vector<std::string> StagingLeft(const std::string& work) {
  std::vector<std::string> out;
  DIR* d = ::opendir(work.c_str());
  if (d == nullptr) return out;
  while (struct dirent* e = ::readdir(d)) {
    if (std::string_view(e->d_name).rfind("restore-staging-", 0) == 0) out.emplace_back(e->d_name);
  }
  ::closedir(d);
  return out;
}

class RestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_ = home_.SharedVault();
    home_.Put(vault_);
  }
  // Backs src up as a new item and returns the snapshot id.
  std::string BackUp(const std::string& src) {
    item_ = EngineHome::FilesItem("Quelle", {src}, vault_.ID);
    home_.Put(item_);
    JobResult r = home_.engine().Backup(kBg, item_.ID);
    EXPECT_FALSE(r.err) << r.err->message();
    return r.record.SnapshotID;
  }
  RestoreRequest Request(const std::string& snapshot) {
    return RestoreRequest{.VaultID = vault_.ID, .ItemID = item_.ID, .SnapshotID = snapshot};
  }
  std::string Log(const model::JobRecord& r) { return sys::ReadFile(r.LogFile).value_or(""); }

  EngineHome home_;
  model::Vault vault_;
  model::ProtectedItem item_;
};

TEST_F(RestoreTest, IntoANewFolderWithRowLogAndProgress) {
  auto& e = home_.Start();
  const std::string src = home_.Join("quelle");
  testkit::WriteTree(src, 3, 100);
  const std::string snap = BackUp(src);

  RestoreRequest req = Request(snap.substr(0, 8));
  req.Target = home_.Join("ziel");
  JobResult res = e.Restore(kBg, req);
  ASSERT_FALSE(res.err) << res.err->message();
  EXPECT_EQ(res.record.Status, "success");
  EXPECT_EQ(res.record.Type, "restore");
  EXPECT_EQ(res.record.ItemID, item_.ID.String());
  EXPECT_EQ(res.record.VaultID, vault_.ID.String());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sys::ReadFile(req.Target + src + "/f" + std::to_string(i) + ".txt").value_or("?"),
              sys::ReadFile(src + "/f" + std::to_string(i) + ".txt").value_or(""));
  }
  auto row = home_.Row(res.record.ID);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Status, "success");
  ASSERT_EQ(home_.bus->done(res.record.ID).size(), 1u);
  for (const auto& ev : home_.bus->events()) {
    if (!ev.done && ev.progress.JobID == res.record.ID) {
      EXPECT_EQ(ev.progress.Type, "restore");
    }
  }
  const std::string log = Log(res.record);
  EXPECT_TRUE(std::regex_search(
      log, std::regex("^=== Wiederherstellung \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d ===\nSnapshot: " +
                      snap.substr(0, 8) + "\nZiel-Ordner: " + req.Target +
                      " \\(vorhandene Dateien: if-changed\\)\nUmfang: gesamter Snapshot\nStarte restic restore …\n")))
      << log;
  // restic counts the folders on the way too.
  EXPECT_TRUE(std::regex_search(log, std::regex("restic: (\\d+)/\\1 Dateien wiederhergestellt \\(0.0 MiB\\), 0 übersprungen.\n")))
      << log;
  EXPECT_TRUE(std::regex_search(log, std::regex("FERTIG: Wiederherstellung in \\d+s abgeschlossen.\n$"))) << log;
  EXPECT_TRUE(StagingLeft(e.workDir()).empty());

  // Chosen paths only.
  req.Target = home_.Join("teil");
  req.Includes = {src + "/f1.txt"};
  res = e.Restore(kBg, req);
  ASSERT_FALSE(res.err) << res.err->message();
  EXPECT_TRUE(sys::PathExists(req.Target + src + "/f1.txt"));
  EXPECT_FALSE(sys::PathExists(req.Target + src + "/f0.txt"));
  EXPECT_THAT(Log(res.record), HasSubstr("Ausgewählte Pfade (1):\n  • " + src + "/f1.txt\n"));
}

TEST_F(RestoreTest, ToTheOriginalPlacesUnderEachOverwritePolicy) {
  auto& e = home_.Start();
  const std::string src = home_.Join("orig");
  ASSERT_TRUE(sys::MkdirAll(src, 0755));
  const std::map<std::string, std::string> v1 = {
      {"same.txt", "gleich"}, {"older.txt", "v1-alt"}, {"newer.txt", "v1-neu"}, {"gone.txt", "v1-weg"}};
  for (const auto& [name, text] : v1) {
    ASSERT_TRUE(sys::WriteFile(src + "/" + name, text));
    SetMtime(src + "/" + name, 1600000000);
  }
  const std::string snap = BackUp(src);

  struct Case {
    std::string policy;
    bool same_replaced;
    bool older_restored;
    bool newer_restored;
  } cases[] = {
      {"never", false, false, false},
      {"if-newer", false, true, false},
      {"", false, true, true},  // empty: if-changed
      {"always", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy);
    // The originals changed since the backup: one older, one newer, one gone.
    ASSERT_TRUE(sys::WriteFile(src + "/older.txt", "v2-alt, länger"));
    SetMtime(src + "/older.txt", 1500000000);
    ASSERT_TRUE(sys::WriteFile(src + "/newer.txt", "v2-neu, länger"));
    SetMtime(src + "/newer.txt", 1700000000);
    (void)::unlink((src + "/gone.txt").c_str());
    const ino_t same_inode = Lstat(src + "/same.txt").st_ino;

    RestoreRequest req = Request(snap);
    req.ToOriginal = true;
    req.Overwrite = c.policy;
    JobResult res = e.Restore(kBg, req);
    ASSERT_FALSE(res.err) << res.err->message();
    EXPECT_EQ(res.record.Status, "success");
    EXPECT_EQ(Lstat(src + "/same.txt").st_ino != same_inode, c.same_replaced);
    EXPECT_EQ(*sys::ReadFile(src + "/older.txt") == "v1-alt", c.older_restored);
    EXPECT_EQ(*sys::ReadFile(src + "/newer.txt") == "v1-neu", c.newer_restored);
    EXPECT_EQ(sys::ReadFile(src + "/gone.txt").value_or(""), "v1-weg");
    EXPECT_EQ(Lstat(src + "/gone.txt").st_mtim.tv_sec, 1600000000);
    EXPECT_TRUE(StagingLeft(e.workDir()).empty());
    const std::string shown = c.policy.empty() ? "if-changed" : c.policy;
    const std::string log = Log(res.record);
    EXPECT_THAT(log, HasSubstr("Ziel: ursprünglicher Ort (vorhandene Dateien: " + shown + ")\n"));
    EXPECT_THAT(log, HasSubstr("Verschiebe an den ursprünglichen Ort (Politik: " + shown + ") …\n"));
  }
}

TEST_F(RestoreTest, CancelEndsAsCancelledAndTheStagingFolderGoes) {
  const std::string src = home_.Join("gross");
  ASSERT_TRUE(sys::MkdirAll(src, 0755));
  testkit::WriteRandomFile(src + "/blob.bin", 2 << 20);
  auto& e = home_.Start();
  const std::string snap = BackUp(src);
  home_.Settings([](model::Settings& s) { s.RateLimitKB = 1; });  // keeps restic reading

  RestoreRequest req = Request(snap);
  req.ToOriginal = true;
  JobResult res;
  std::thread job([&] { res = e.Restore(kBg, req); });
  bool cancelled = false;
  for (auto end = std::chrono::steady_clock::now() + 60s; !cancelled && std::chrono::steady_clock::now() < end;) {
    auto rows = home_.hist().List(history::Filter{.Type = "restore", .Status = "running"});
    if (rows && !rows->empty()) cancelled = e.Cancel((*rows)[0].ID);
    if (!cancelled) std::this_thread::sleep_for(20ms);
  }
  job.join();
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(res.record.Status, "cancelled");
  EXPECT_EQ(res.record.Error, "cancelled");
  EXPECT_TRUE(res.err);
  EXPECT_EQ(home_.Row(res.record.ID)->Status, "cancelled");
  EXPECT_TRUE(StagingLeft(e.workDir()).empty());
  EXPECT_EQ(testkit::RepoLocks(testkit::TheSharedRepo().location), 0u);
  EXPECT_TRUE(e.ActiveJobs().empty());
}

TEST_F(RestoreTest, RefusedRequestsLeaveNoRow) {
  auto& e = home_.Start();
  ASSERT_EQ(::symlink("/etc", home_.Join("etc-link").c_str()), 0);
  ASSERT_EQ(::symlink("/usr/share", home_.Join("share-link").c_str()), 0);
  struct Case {
    std::string target;
    std::string overwrite;
    std::string error;
  } cases[] = {
      {"   ", "", "kein Zielordner angegeben"},
      {"/usr/local/x", "", "Wiederherstellung in das Systemverzeichnis \"/usr\" ist nicht erlaubt"},
      {home_.Join("etc-link/x"), "", "Wiederherstellung in das Systemverzeichnis \"/etc\" ist nicht erlaubt"},
      {home_.Join("share-link/.."), "", "Wiederherstellung in das Systemverzeichnis \"/usr\" ist nicht erlaubt"},
      {home_.Join("ok"), "nevr", "unbekannte Überschreib-Regel \"nevr\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    RestoreRequest req{.VaultID = vault_.ID, .SnapshotID = "latest", .Target = c.target, .Overwrite = c.overwrite};
    JobResult res = e.Restore(kBg, req);
    ASSERT_TRUE(res.err);
    EXPECT_THAT(res.err->message(), HasSubstr(c.error));
    EXPECT_TRUE(res.record.ID.empty());
  }
  auto rows = home_.hist().List(history::Filter{});
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  EXPECT_TRUE(e.Restore(kBg, RestoreRequest{.VaultID = Uuid::NewRandom(), .Target = "/tmp/x"}).err);
}

// A vault whose repository password cannot be opened: the job ends at once.
model::Vault BrokenVault(EngineHome& home) {
  model::Vault v = home.LocalVault("Kaputt", home.Join("kaputt"), "pw");
  v.RepoPasswordSealed = "nicht versiegelt";
  home.Put(v);
  return v;
}

TEST_F(RestoreTest, ARestoreWithoutItemRecordsTheNilId) {
  auto& e = home_.Start();
  const model::Vault v = BrokenVault(home_);
  JobResult res = e.Restore(kBg, RestoreRequest{.VaultID = v.ID, .SnapshotID = "latest", .Target = home_.Join("z")});
  ASSERT_TRUE(res.err);
  EXPECT_EQ(res.record.Status, "error");
  EXPECT_EQ(res.record.ItemID, "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(home_.Row(res.record.ID)->ItemID, "00000000-0000-0000-0000-000000000000");
}

TEST_F(RestoreTest, ACrashInsideTheJobIsLoggedWithItsStack) {
  struct Throwing : model::Bus {
    void JobProgress(const Progress&) override {}
    void JobDone(const model::JobRecord&) override { throw std::runtime_error("sink broke"); }
  };
  home_.sink = std::make_shared<Throwing>();
  auto& e = home_.Start();
  const model::Vault v = BrokenVault(home_);
  testkit::LogCapture logs;
  JobResult res = e.Restore(kBg, RestoreRequest{.VaultID = v.ID, .SnapshotID = "latest", .Target = home_.Join("z")});
  ASSERT_TRUE(res.err);
  EXPECT_EQ(res.err->message(), "interner Fehler (abgefangen): sink broke");
  EXPECT_EQ(home_.Row(res.record.ID)->Status, "error");
  const std::string text = logs.text();
  EXPECT_TRUE(std::regex_search(text, std::regex("ERROR restore panicked job=" + res.record.ID +
                                                 " panic=\"sink broke\" stack=\"[^\"\n]*engine_test")))
      << text;
}

TEST_F(RestoreTest, ABackupServerRestoreEndsItsRowThroughTheSeam) {
  model::Vault pbs = testkit::SharedPbsVault([this](const std::string& s) { return home_.Seal(s); });
  home_.Put(pbs);
  auto& e = home_.Start();
  JobResult res = e.Restore(kBg, RestoreRequest{.VaultID = pbs.ID, .SnapshotID = "host/x/1", .ToOriginal = true});
  ASSERT_TRUE(res.err);
  EXPECT_EQ(res.record.Status, "error");
  EXPECT_EQ(home_.Row(res.record.ID)->Status, "error");
  EXPECT_EQ(home_.Row(res.record.ID)->Error, res.err->message());
  EXPECT_THAT(Log(res.record), HasSubstr("PBS-Datei-Restore — Snapshot host/x/1"));
  EXPECT_THAT(Log(res.record), HasSubstr("FEHLER: Sicherung nicht gefunden — Originalort nicht bestimmbar"));
}

TEST(SafeRestoreTarget, RefusesSystemFoldersAlsoThroughLinks) {
  testkit::TempDir dir("corvid-guard-");
  ASSERT_EQ(::symlink("/etc", dir.Join("to-etc").c_str()), 0);
  ASSERT_EQ(::symlink("/var/spool/cron", dir.Join("to-cron").c_str()), 0);
  ASSERT_EQ(::symlink(dir.path().c_str(), dir.Join("to-self").c_str()), 0);
  ASSERT_EQ(::symlink("/", dir.Join("to-root").c_str()), 0);
  struct Case {
    std::string target;
    std::string refused_root;  // "" when accepted
  } cases[] = {
      {"/etc", "/etc"},
      {"/etc/", "/etc"},
      {"/usr/local/x", "/usr"},
      {"/var/spool/cron/tabs", "/var/spool/cron"},
      {" /root ", "/root"},
      {"/proc/../dev/x", "/dev"},
      {dir.Join("to-etc"), "/etc"},
      {dir.Join("to-etc/new/deeper"), "/etc"},
      {dir.Join("to-cron/x"), "/var/spool/cron"},
      {"/etcetera", ""},
      {"/var/spool", ""},
      {"/home/x", ""},
      {"/tmp/../opt", ""},
      {"/", ""},
      {dir.Join("to-self/x"), ""},
      {dir.Join("to-root/srv"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = SafeRestoreTarget(c.target);
    if (c.refused_root.empty()) {
      EXPECT_THAT(r, IsOk());
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().message(),
                  HasSubstr("Wiederherstellung in das Systemverzeichnis \"" + c.refused_root + "\" ist nicht erlaubt"));
    }
  }
  EXPECT_THAT(SafeRestoreTarget(" \t"), ErrorMessageIs("kein Wiederherstellungsziel angegeben"));
  // Where /var/run leads to /run, it is refused as /run.
  if (sys::ResolveExistingPrefix("/var/run") == "/run") {
    EXPECT_FALSE(SafeRestoreTarget("/var/run/x"));
  }
}

TEST(SafeRestoreTarget, ALinkIsFollowedBeforeTheDotDotAfterIt) {
  testkit::TempDir dir("corvid-guard-");
  const std::string w = sys::ResolveExistingPrefix(dir.path());
  // Planted under a target that looks harmless once cleaned.
  ASSERT_EQ(::symlink("/usr/share", (w + "/to-share").c_str()), 0);
  ASSERT_EQ(::symlink("/usr/share/doc", (w + "/to-doc").c_str()), 0);
  ASSERT_EQ(::symlink("/etc/corvid-nowhere", (w + "/dangling").c_str()), 0);
  ASSERT_EQ(::symlink("sub", (w + "/rel").c_str()), 0);
  ASSERT_TRUE(sys::MkdirAll(w + "/sub", 0755));
  ASSERT_EQ(::symlink("loop-b", (w + "/loop-a").c_str()), 0);
  ASSERT_EQ(::symlink("loop-a", (w + "/loop-b").c_str()), 0);
  struct Case {
    std::string target;
    std::string refused_root;  // "" when accepted; "!" for an invalid target
  } cases[] = {
      {w + "/to-share/..", "/usr"},
      {w + "/to-share/../", "/usr"},
      {w + "/to-share/../local/x", "/usr"},
      {w + "/to-doc/../..", "/usr"},
      {w + "/to-share/../../etc/x", "/etc"},
      {w + "/dangling/..", "/etc"},
      {w + "/missing/../to-share/x", "/usr"},
      {w + "/to-share/../../tmp", ""},
      {w + "/rel/..", ""},
      {w + "/rel/../sub/x", ""},
      {w + "/loop-a/x", "!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = SafeRestoreTarget(c.target);
    if (c.refused_root.empty()) {
      EXPECT_THAT(r, IsOk());
    } else if (c.refused_root == "!") {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().message(), HasSubstr("ungültiges Wiederherstellungsziel"));
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().message(),
                  HasSubstr("Wiederherstellung in das Systemverzeichnis \"" + c.refused_root + "\" ist nicht erlaubt"));
    }
  }
}

// A staged tree below staging for the original folder orig: each path
// (relative to orig) with its content; a path ending in "/" is a folder.
void Stage(const std::string& staging, const std::string& orig, const std::vector<std::pair<std::string, std::string>>& files) {
  for (const auto& [rel, text] : files) {
    const std::string p = staging + orig + "/" + rel;
    if (rel.back() == '/') {
      ASSERT_TRUE(sys::MkdirAll(p, 0755));
    } else {
      ASSERT_TRUE(sys::MkdirAll(sys::DirName(p), 0755));
      ASSERT_TRUE(sys::WriteFile(p, text));
    }
  }
}

// The names in a folder, sorted.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") out.emplace_back(n);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// A link as someone other than root would plant it (as root: handed to
// nobody; otherwise the caller's own links count as planted already).
void PlantLink(const std::string& target, const std::string& at) {
  ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::lchown(at.c_str(), 65534, 65534), 0);
  }
}

TEST(Relocation, AnOriginalFolderSwappedForALinkIsNotWrittenThrough) {
  testkit::TempDir dir("corvid-reloc-");
  const std::string orig = sys::ResolveExistingPrefix(dir.Join("orig"));
  const std::string outside = dir.Join("outside");
  const std::string staging = dir.Join("staging");
  ASSERT_TRUE(sys::MkdirAll(orig, 0755));
  ASSERT_TRUE(sys::MkdirAll(outside, 0755));
  Stage(staging, orig, {{"docs/brief.txt", "brief"}, {"docs/tief/x.txt", "x"}, {"neu/", ""}, {"ok.txt", "ok"}});
  // Since the backup, docs (a folder then) became a link out of the tree,
  // and so did the folder that the restore would create as neu.
  PlantLink(outside, orig + "/docs");
  PlantLink(outside, orig + "/neu");

  auto r = relocateToOriginal(staging, "always");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Names(outside).empty());
  EXPECT_TRUE(S_ISLNK(Lstat(orig + "/docs").st_mode));
  EXPECT_EQ(sys::ReadFile(orig + "/ok.txt").value_or(""), "ok");
  const std::string msg = r.error().message();
  for (const std::string& p : {orig + "/docs/brief.txt", orig + "/docs/tief", orig + "/docs/tief/x.txt", orig + "/neu"}) {
    EXPECT_THAT(msg, HasSubstr(p + ": nicht wiederhergestellt — symbolischer Link auf dem Weg wird nicht gefolgt"));
  }
}

TEST(Relocation, AStagedFolderSwappedAfterItWasOpenedSlipsNothingIn) {
  testkit::TempDir dir("corvid-reloc-");
  const std::string orig = sys::ResolveExistingPrefix(dir.Join("orig"));
  const std::string foreign = dir.Join("foreign");
  const std::string staging = dir.Join("staging");
  ASSERT_TRUE(sys::MkdirAll(foreign, 0755));
  ASSERT_TRUE(sys::WriteFile(foreign + "/fremd.txt", "fremd"));
  Stage(staging, orig, {{"sub/eigen.txt", "eigen"}});

  const std::string swapped = staging + orig + "/sub";
  auto r = relocateToOriginal(staging, "", [&](const std::string& entered) {
    if (entered != swapped) return;
    ASSERT_EQ(::rename(swapped.c_str(), (swapped + ".alt").c_str()), 0);
    ASSERT_EQ(::symlink(foreign.c_str(), swapped.c_str()), 0);
  });
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(Names(orig + "/sub"), std::vector<std::string>{"eigen.txt"});
  EXPECT_EQ(Names(foreign), std::vector<std::string>{"fremd.txt"});
}

TEST(Relocation, ConflictsAreReportedAndTheRestIsMoved) {
  testkit::TempDir dir("corvid-reloc-");
  const std::string orig = dir.Join("orig");
  const std::string staging = dir.Join("staging");
  ASSERT_TRUE(sys::MkdirAll(staging + orig, 0700));
  for (int i = 0; i < 7; ++i) {
    // Seven files whose original places are folders now.
    ASSERT_TRUE(sys::MkdirAll(orig + "/d" + std::to_string(i), 0755));
    ASSERT_TRUE(sys::WriteFile(staging + orig + "/d" + std::to_string(i), "x"));
  }
  ASSERT_TRUE(sys::MkdirAll(staging + orig + "/neu", 0700));
  ASSERT_TRUE(sys::WriteFile(staging + orig + "/neu/a.txt", "a"));
  ASSERT_EQ(::symlink("a.txt", (staging + orig + "/neu/link").c_str()), 0);

  auto r = relocateToOriginal(staging, "");
  ASSERT_FALSE(r);
  const std::vector<std::string> lines = base::Split(r.error().message(), "\n");
  ASSERT_EQ(lines.size(), 6u) << r.error().message();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(lines[i], orig + "/d" + std::to_string(i) + ": Ziel existiert als Verzeichnis");
  EXPECT_EQ(lines[5], "… und 2 weitere Fehler");
  EXPECT_EQ(sys::ReadFile(orig + "/neu/a.txt").value_or(""), "a");
  EXPECT_TRUE(S_ISLNK(Lstat(orig + "/neu/link").st_mode));
  EXPECT_EQ(testkit::ModeOf(orig + "/neu"), 0755u);
  EXPECT_TRUE(sys::IsDirectory(orig + "/d0"));
}

// A folder on another file system than the temporary folder, or "".
std::string OtherFileSystem(const std::string& here) {
  for (const char* cand : {"/dev/shm", "/run", "/var/tmp"}) {
    struct stat a {}, b {};
    if (::stat(here.c_str(), &a) != 0 || ::stat(cand, &b) != 0 || a.st_dev == b.st_dev) continue;
    auto d = sys::MkdirTemp(cand, "corvid-move-*");
    if (d) return *d;
  }
  return "";
}

TEST(MoveFile, AcrossFileSystemsReplacesAPlantedLinkInsteadOfWritingThroughIt) {
  testkit::TempDir dir("corvid-move-");
  const std::string other = OtherFileSystem(dir.path());
  if (other.empty()) GTEST_SKIP() << "no second file system to move across";
  Releaser drop_other([&] { (void)sys::RemoveAll(other); });

  const std::string victim = dir.Join("victim");
  ASSERT_TRUE(sys::WriteFile(victim, "unberührt"));
  const std::string staged = dir.Join("staged");
  ASSERT_TRUE(sys::WriteFile(staged, "wiederhergestellt"));
  ASSERT_EQ(::chmod(staged.c_str(), 0640), 0);
  SetMtime(staged, 1600000000);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(staged.c_str(), 4242, 4343), 0);
  }
  const std::string dst = other + "/datei";
  ASSERT_EQ(::symlink(victim.c_str(), dst.c_str()), 0);

  auto into = sys::File::OpenFile(other, O_RDONLY | O_DIRECTORY);
  ASSERT_THAT(into, IsOk());
  ASSERT_THAT(moveFileInto(staged, *into, "datei", dst), IsOk());
  EXPECT_EQ(sys::ReadFile(victim).value_or(""), "unberührt");
  const struct stat st = Lstat(dst);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  if (root) {
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_EQ(st.st_gid, 4343u);
  }
  EXPECT_EQ(sys::ReadFile(dst).value_or(""), "wiederhergestellt");
  EXPECT_FALSE(sys::PathExists(staged));

  // A staged link is moved as a link.
  ASSERT_EQ(::symlink("irgendwo", dir.Join("staged-link").c_str()), 0);
  ASSERT_THAT(moveFileInto(dir.Join("staged-link"), *into, "link", other + "/link"), IsOk());
  char target[64] = {};
  ASSERT_GT(::readlink((other + "/link").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "irgendwo");

  // Nothing but the two results is left beside them.
  std::vector<std::string> names;
  DIR* d = ::opendir(other.c_str());
  ASSERT_NE(d, nullptr);
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"datei", "link"}));
}

}  // namespace
}  // namespace corvid::engine
