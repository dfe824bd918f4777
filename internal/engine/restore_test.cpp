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
#include "testing/fileinfo.h"
#include "testing/loopdev/loopdev.h"
#include "testing/matchers.h"
#include "testing/sshd.h"
#include "testing/usernames.h"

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

// Everything below dir that is no folder, as paths relative to it, sorted.
std::vector<std::string> FilesBelow(const std::string& dir, const std::string& rel = "") {
  std::vector<std::string> out;
  for (const std::string& name : testkit::NamesIn(dir)) {
    const std::string sub = rel.empty() ? name : rel + "/" + name;
    struct stat st {};
    if (::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      for (std::string& below : FilesBelow(dir + "/" + name, sub)) out.push_back(std::move(below));
    } else {
      out.push_back(sub);
    }
  }
  return out;
}

constexpr uid_t kAlice = 1001;

// bindfs showing source on dir, started by root or (by_her) on behalf of
// uid 1001; nullopt, with why added to skipped for the row, where it
// cannot be mounted or the kernel did not record her as its user.
std::optional<testkit::Mount> MountBindfsFor(bool by_her, const std::string& source, const std::string& dir,
                                             const char* row, std::string& skipped) {
  auto mounted = by_her ? testkit::MountBindfsStartedBy(kAlice, source, dir) : testkit::MountBindfs(source, dir);
  if (!mounted) {
    skipped += Sprintf("; %s: %s", row, mounted.error().message());
    return std::nullopt;
  }
  if (by_her && testkit::FuseStarterOf(dir) != kAlice) {
    skipped += Sprintf("; %s: the kernel did not record uid 1001 as the mount's user", row);
    return std::nullopt;
  }
  return std::move(*mounted);
}

// Which FUSE daemon shows a source folder in a test below: bindfs that
// root started or that was started on behalf of uid 1001, or mergerfs or
// sshfs (logged in as root to the test kit's sshd) that root started.
enum class Daemon { kRootsBindfs, kHerBindfs, kMergerfs, kSshfs };

// That daemon showing source on dir; nullopt, with why added to skipped
// for the row, where it cannot be mounted (for bindfs as MountBindfsFor).
std::optional<testkit::Mount> MountShownBy(Daemon daemon, const std::string& source, const std::string& dir,
                                           const char* row, std::string& skipped) {
  if (daemon == Daemon::kRootsBindfs || daemon == Daemon::kHerBindfs) {
    return MountBindfsFor(daemon == Daemon::kHerBindfs, source, dir, row, skipped);
  }
  Result<testkit::Mount> mounted = [&]() -> Result<testkit::Mount> {
    if (daemon == Daemon::kMergerfs) return testkit::MountMergerfs(source, dir);
    std::string why;
    const testkit::SshServer* server = testkit::SshServer::Shared(&why);
    if (server == nullptr) return Unexpected(Error("sshd cannot serve sshfs here: " + why));
    return testkit::MountSshfs({.user = server->user(), .port = server->port(), .key_file = server->ClientKeyFile()},
                               source, dir);
  }();
  if (!mounted) {
    skipped += Sprintf("; %s: %s", row, mounted.error().message());
    return std::nullopt;
  }
  return std::move(*mounted);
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

// On a FUSE mount that passes another folder through (bindfs), restic
// finds every name below its target by path, and so does the daemon in
// the source tree: a user who may write a folder there that restic writes
// into can swap the folder restic made in it for a link to a folder of
// root's under /etc, unseen, and root's files land there. So, before
// restic starts, every folder of the snapshot that stands below the
// target already, on the paths the includes select, is judged as the
// target is: another user's refuses the restore before anything is
// written, naming it. Root's own folders, her folder outside the
// snapshot's paths and one in a part the includes leave out take the
// restore; where an include is a pattern, every folder is judged. So it
// goes through mergerfs and through sshfs logged in as root, which show
// her folder as hers: refused there, root's own taken. A mount that her
// own daemon serves (bindfs started on her behalf) takes nothing, whatever
// its folders show.
TEST_F(RestoreTest, OnAMountThatResolvesByPathTheFoldersBelowTheTargetAreJudgedBeforeResticStarts) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount and to give folders to another user";
  auto& e = home_.Start();
  const std::string src = sys::ResolveExistingPrefix(home_.Join("quelle"));
  testkit::WriteTree(src + "/data/sub", 3, 10);
  testkit::WriteTree(src + "/data2", 1, 10);
  const std::string snap = BackUp(src);
  ASSERT_FALSE(snap.empty());

  struct Row {
    const char* name;
    std::vector<std::string> hers;  // folders below the target, uid 1001's (0755), made before
    std::vector<std::string> includes;
    Daemon daemon;           // shows the source folder at the view
    std::string refused_at;  // below the target; "" where the restore goes through
    std::string restored;    // a file below the target the restore brings back
  };
  const Row rows[] = {
      {"her folder where the snapshot's files go", {src + "/data"}, {}, Daemon::kRootsBindfs, src + "/data", ""},
      {"her folder deeper down", {src + "/data/sub"}, {}, Daemon::kRootsBindfs, src + "/data/sub", ""},
      {"an include that is a pattern, her folder where it does not reach", {src + "/data2"}, {"sub"},
       Daemon::kRootsBindfs, src + "/data2", ""},
      {"her folder in a part the includes leave out", {src + "/data2"}, {src + "/data/"}, Daemon::kRootsBindfs, "",
       src + "/data/sub/f0.txt"},
      {"her folders outside the snapshot's paths", {"/elsewhere", src + "/other"}, {}, Daemon::kRootsBindfs, "",
       src + "/data/sub/f0.txt"},
      {"root's own folders", {}, {}, Daemon::kRootsBindfs, "", src + "/data/sub/f0.txt"},
      {"root's own folders on a mount her daemon serves", {}, {}, Daemon::kHerBindfs, "/", ""},
      {"her folder through mergerfs", {src + "/data"}, {}, Daemon::kMergerfs, src + "/data", ""},
      {"root's own folders through mergerfs", {}, {}, Daemon::kMergerfs, "", src + "/data/sub/f0.txt"},
      {"her folder through sshfs as root@", {src + "/data"}, {}, Daemon::kSshfs, src + "/data", ""},
      {"root's own folders through sshfs as root@", {}, {}, Daemon::kSshfs, "", src + "/data/sub/f0.txt"},
  };
  std::vector<testkit::Mount> mounts;
  mounts.reserve(std::size(rows));
  std::string skipped;
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string source = home_.Join("source" + std::to_string(++n)), seen = home_.Join("view" + std::to_string(n));
    // The target and the folders on the way to the snapshot's: root's.
    ASSERT_TRUE(sys::MkdirAll(source + "/T" + src, 0755));
    for (const std::string& hers : row.hers) {
      ASSERT_TRUE(sys::MkdirAll(source + "/T" + hers, 0755));
      ASSERT_EQ(::chown((source + "/T" + hers).c_str(), kAlice, kAlice), 0);
    }
    std::optional<testkit::Mount> mounted = MountShownBy(row.daemon, source, seen, row.name, skipped);
    if (!mounted) continue;
    mounts.push_back(std::move(*mounted));
    const std::string target = seen + "/T";
    RestoreRequest req = Request(snap);
    req.Target = target;
    req.Includes = row.includes;
    JobResult res = e.Restore(kBg, req);
    if (row.refused_at.empty()) {
      EXPECT_FALSE(res.err) << res.err->message();
      EXPECT_EQ(sys::ReadFile(source + "/T" + row.restored).value_or("?"),
                sys::ReadFile(row.restored).value_or(""));
      for (const std::string& hers : row.hers) {
        EXPECT_THAT(FilesBelow(source + "/T" + hers), ::testing::IsEmpty()) << hers;
      }
      continue;
    }
    if (!res.err) {
      ADD_FAILURE() << "restored; below the target now: " << ::testing::PrintToString(FilesBelow(source + "/T"));
      continue;
    }
    EXPECT_EQ(res.record.Status, "error");
    const std::string said = testkit::WithoutUserNames(res.err->message());
    const std::string folder = sys::CleanPath(target + row.refused_at);
    if (row.daemon == Daemon::kHerBindfs) {
      EXPECT_TRUE(res.err->Is(sys::ErrOthersFuseMount)) << res.err->message();
      EXPECT_THAT(said, HasSubstr(folder + " is on " + seen + ", a FUSE mount that uid 1001 started"));
    } else {
      EXPECT_TRUE(res.err->Is(sys::ErrOthersFolderByPath)) << res.err->message();
      EXPECT_THAT(said, HasSubstr(folder + " (owner uid 1001, mode 0755) is on " + seen +
                                  ", a FUSE mount that passes another folder through"));
    }
    EXPECT_THAT(FilesBelow(source + "/T"), ::testing::IsEmpty()) << "written before the refusal";
  }
  if (!skipped.empty()) GTEST_SKIP() << "the other rows passed; cannot show" << skipped.substr(1);
}

// A FUSE mount below a target on a file system of its own: restic enters
// it by path as well, so its folders on the snapshot's paths are judged
// the same way before restic starts, whether bindfs passes her folder
// through there or her own daemon shows root's folder.
TEST_F(RestoreTest, OnAFuseMountBelowTheTargetTheFoldersThereAreJudgedBeforeResticStarts) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount and to give folders to another user";
  auto& e = home_.Start();
  const std::string src = sys::ResolveExistingPrefix(home_.Join("quelle"));
  testkit::WriteTree(src + "/data/sub", 2, 10);
  const std::string snap = BackUp(src);
  ASSERT_FALSE(snap.empty());
  struct Row {
    const char* name;
    uid_t source_owner;   // of the folder the mount shows at data
    bool started_by_her;  // the mount's daemon was started on her behalf
    const Error* refused;
  };
  const Row rows[] = {
      {"bindfs showing her folder", kAlice, false, &sys::ErrOthersFolderByPath},
      {"her own daemon showing root's folder", 0, true, &sys::ErrOthersFuseMount},
  };
  std::vector<testkit::Mount> mounts;
  mounts.reserve(std::size(rows));
  std::string skipped;
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string target = home_.Join("ziel" + std::to_string(++n)), source = home_.Join("source" + std::to_string(n));
    const std::string at = target + src + "/data";
    ASSERT_TRUE(sys::MkdirAll(at, 0755));
    ASSERT_TRUE(sys::MkdirAll(source, 0755));
    ASSERT_EQ(::chown(source.c_str(), row.source_owner, row.source_owner), 0);
    std::optional<testkit::Mount> mounted = MountBindfsFor(row.started_by_her, source, at, row.name, skipped);
    if (!mounted) continue;
    mounts.push_back(std::move(*mounted));
    RestoreRequest req = Request(snap);
    req.Target = target;
    JobResult res = e.Restore(kBg, req);
    if (!res.err) {
      ADD_FAILURE() << "restored; the mount's source now holds: " << ::testing::PrintToString(FilesBelow(source));
      continue;
    }
    EXPECT_TRUE(res.err->Is(*row.refused)) << res.err->message();
    EXPECT_THAT(testkit::WithoutUserNames(res.err->message()), HasSubstr(at + " "));
    EXPECT_THAT(res.err->message(), HasSubstr(" is on " + at + ", a FUSE mount that "));
    EXPECT_THAT(FilesBelow(source), ::testing::IsEmpty());
  }
  if (!skipped.empty()) GTEST_SKIP() << "the other rows passed; cannot show" << skipped.substr(1);
}

// A restore to the original places goes through a private staging folder;
// moving the files from there enters every original folder as a writer
// does, from "/" one folder at a time, so on a mount that resolves by path
// her folder there gets nothing and the error names it, while root's own
// folder beside it gets its files back.
TEST_F(RestoreTest, ToTheOriginalPlacesOnAMountThatResolvesByPathHerFolderGetsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount and to give folders to another user";
  auto& e = home_.Start();
  const std::string source = home_.Join("source"), seen = sys::ResolveExistingPrefix(home_.Join("view"));
  ASSERT_TRUE(sys::MkdirAll(source + "/mine", 0755));
  ASSERT_TRUE(sys::MkdirAll(source + "/hers", 0755));
  ASSERT_TRUE(sys::WriteFile(source + "/mine/a.txt", "meins"));
  ASSERT_TRUE(sys::WriteFile(source + "/hers/b.txt", "ihres"));
  ASSERT_EQ(::chown((source + "/hers").c_str(), kAlice, kAlice), 0);
  ASSERT_EQ(::chown((source + "/hers/b.txt").c_str(), kAlice, kAlice), 0);
  auto mounted = testkit::MountBindfs(source, seen);
  if (!mounted) GTEST_SKIP() << "cannot mount bindfs: " << mounted.error().message();
  const std::string snap = BackUp(seen);
  ASSERT_FALSE(snap.empty());
  // Gone through the mount, as its users remove them: the kernel keeps
  // what it last saw of a name on a FUSE mount for a while, and a file
  // removed in the source behind its back still stood there, unchanged,
  // for the restore's overwrite rule, which then kept it.
  ASSERT_EQ(::unlink((seen + "/mine/a.txt").c_str()), 0);
  ASSERT_EQ(::unlink((seen + "/hers/b.txt").c_str()), 0);

  RestoreRequest req = Request(snap);
  req.ToOriginal = true;
  JobResult res = e.Restore(kBg, req);
  ASSERT_TRUE(res.err) << "restored into her folder";
  EXPECT_THAT(testkit::WithoutUserNames(res.err->message()),
              HasSubstr(seen + "/hers (owner uid 1001, mode 0755) is on " + seen +
                        ", a FUSE mount that passes another folder through"));
  EXPECT_EQ(testkit::NamesIn(source + "/hers"), std::vector<std::string>{});
  EXPECT_EQ(sys::ReadFile(source + "/mine/a.txt").value_or(""), "meins")
      << res.err->message() << "; the source holds " << ::testing::PrintToString(FilesBelow(source));
  EXPECT_TRUE(StagingLeft(e.workDir()).empty());
}

// On file systems that a block device backs a restore to the original
// places writes into users' own folders, as it must: her files come back
// into her folder on ext4, XFS and btrfs.
TEST_F(RestoreTest, ToTheOriginalPlacesOnBlockDeviceFileSystemsHerFolderGetsHerFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount and to give folders to another user";
  auto& e = home_.Start();
  struct FileSystem {
    const char* name;
    std::function<Result<std::unique_ptr<testkit::LoopFileSystem>>(const std::string& image, const std::string& dir)>
        mount;
  } file_systems[] = {
      {"ext4", [](const std::string& image,
                  const std::string& dir) { return testkit::Ext4::Mount(image, 64 << 20, dir, 5); }},
      {"XFS", [](const std::string& image, const std::string& dir) { return testkit::Xfs::Mount(image, 300 << 20, dir); }},
      {"btrfs", [](const std::string& image,
                   const std::string& dir) { return testkit::Btrfs::Mount(image, 128 << 20, dir, ""); }},
  };
  std::string skipped;
  for (const FileSystem& fs : file_systems) {
    SCOPED_TRACE(fs.name);
    const std::string dir = sys::ResolveExistingPrefix(home_.Join(std::string("fs-") + fs.name));
    ASSERT_TRUE(sys::MkdirAll(dir, 0755));
    auto mounted = fs.mount(dir + ".img", dir);
    if (!mounted) {
      skipped += Sprintf("; %s: %s", fs.name, mounted.error().message());
      continue;
    }
    const std::string hers = dir + "/hers";
    ASSERT_TRUE(sys::MkdirAll(hers, 0755));
    ASSERT_TRUE(sys::WriteFile(hers + "/b.txt", "ihres"));
    ASSERT_EQ(::chown(hers.c_str(), kAlice, kAlice), 0);
    ASSERT_EQ(::chown((hers + "/b.txt").c_str(), kAlice, kAlice), 0);
    const std::string snap = BackUp(hers);
    ASSERT_FALSE(snap.empty());
    ASSERT_EQ(::unlink((hers + "/b.txt").c_str()), 0);

    RestoreRequest req = Request(snap);
    req.ToOriginal = true;
    JobResult res = e.Restore(kBg, req);
    ASSERT_FALSE(res.err) << res.err->message();
    EXPECT_EQ(sys::ReadFile(hers + "/b.txt").value_or(""), "ihres");
    struct stat st {};
    ASSERT_EQ(::stat((hers + "/b.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kAlice);
  }
  if (!skipped.empty()) GTEST_SKIP() << "the others passed; cannot mount" << skipped.substr(1);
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
