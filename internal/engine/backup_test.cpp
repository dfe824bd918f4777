// The backup job against real restic on a local vault.
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "testing/enginekit/enginekit.h"

namespace corvid::engine {
namespace {

using testkit::EngineHome;
using testkit::ModeOf;
using namespace std::chrono_literals;

// Runs backups through a started engine and checks them from several sides: the events on the bus,
// the stored job row, the job log and the snapshots in the repository. The fixture puts one shared
// vault into its home; a test stores an item there, then either queues it with SubmitBackup and
// waits on the bus, or calls Backup directly and reads the returned record. Snapshots are looked
// up by the item's tag, so items in the same repository do not disturb each other's counts. Where
// a test needs no real volume or database, it replaces the job kind by a hook in Options before
// Start.
void MustOkDir(const std::string& dir) { ASSERT_TRUE(sys::MkdirAll(dir, 0755)); }

class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests that change vault_ later put it again, so that the engine works with the new rule or
    // flag.
    vault_ = home_.SharedVault();
    home_.Put(vault_);
  }
  // The default keep_last of 0 means no retention rule at all; the Beta item relies on that to end
  // without a retention line in its log.
  model::ProtectedItem AddItem(const std::string& name, const std::vector<std::string>& sources,
                               int64_t keep_last = 0) {
    auto it = EngineHome::FilesItem(name, sources, vault_.ID);
    it.Retention.KeepLast = keep_last;
    home_.Put(it);
    return it;
  }
  std::string Tree(const std::string& name, int files) {
    testkit::WriteTree(home_.Join(name), files, 64);
    return home_.Join(name);
  }
  // A log that cannot be read counts as empty, so a missing file shows up as a failed search for
  // the expected text.
  std::string Log(const model::JobRecord& r) { return sys::ReadFile(r.LogFile).value_or(""); }

  EngineHome home_;
  model::Vault vault_;
};

TEST_F(BackupTest, TwoQueuedItemsRunOneAfterTheOtherIntoTaggedSnapshotsWithRowsAndLogs) {
  auto& e = home_.Start();
  auto a = AddItem("Alpha", {Tree("alpha", 3)}, 3);
  auto b = AddItem("Beta", {Tree("beta", 5)});
  auto ja = e.SubmitBackup(a.ID);
  auto jb = e.SubmitBackup(b.ID);
  ASSERT_TRUE(ja && jb);
  // Waiting for the second job is enough for both if the queue keeps its order; that order is then
  // proved from the recorded events.
  ASSERT_TRUE(home_.bus->WaitFinal(*jb));
  ASSERT_TRUE(home_.WaitIdle());

  // Strictly one after the other: the first ended before the second began.
  auto events = home_.bus->events();
  // Index 0 stands for "not found" in both. The success of the first job cannot sit there, since
  // its queued record comes earlier, and a b_start left at 0 fails the comparison below.
  size_t a_end = 0, b_start = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    // The done flag alone does not mean the job has ended, as the queued record carries it too;
    // hence the check of the status.
    if (events[i].done && events[i].job.ID == *ja && events[i].job.Status == "success") a_end = i;
    if (!events[i].done && events[i].progress.JobID == *jb && b_start == 0) b_start = i;
  }
  ASSERT_GT(a_end, 0u);
  EXPECT_LT(a_end, b_start);

  struct Case {
    std::string job;
    model::ProtectedItem item;
    int64_t files;
  } cases[] = {{*ja, a, 3}, {*jb, b, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item.Name);
    auto done = home_.bus->done(c.job);
    // The bus gets the job's record twice, once when it is queued and once when it ends; the
    // running state in between brings no third one.
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].Status, "queued");
    EXPECT_EQ(done[1].Status, "success");
    auto row = home_.Row(c.job);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Status, "success");
    // The first backup of an item has nothing to compare with, so every file of its tree is new: 3
    // for Alpha, 5 for Beta.
    EXPECT_EQ(row->FilesNew, c.files);
    EXPECT_GT(row->BytesAdded, 0);
    auto snaps = testkit::SharedSnapshots(itemTag(c.item.ID));
    ASSERT_EQ(snaps.size(), 1u);
    EXPECT_EQ(row->SnapshotID, snaps[0].ID);
    ASSERT_FALSE(snaps[0].Tags.empty());
    EXPECT_EQ(snaps[0].Tags[0], "item:" + c.item.ID.String());

    // The summary log and the full log both name the user's folders, so only the owner may read
    // them.
    EXPECT_EQ(ModeOf(row->LogFile), 0600u);
    EXPECT_EQ(ModeOf(fullLogPath(row->LogFile)), 0600u);
    const std::string log = Log(*row);
    // The name and the source go into the pattern unescaped; an item with characters special to
    // regular expressions needs escaping here first.
    EXPECT_TRUE(std::regex_search(
        log, std::regex("=== Sicherung \"" + c.item.Name + "\" — \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d ===\n"
                        "Quellen \\(1\\):\n  • " + c.item.Sources[0] + "\nVSS-Snapshot: false\n"
                        "Starte restic backup …\n")))
        << log;
    EXPECT_NE(log.find(Sprintf("Ergebnis: %d neu · 0 geändert · 0 unverändert · ", c.files)), std::string::npos);
    EXPECT_NE(log.find("· Snapshot " + snaps[0].ID.substr(0, 8) + "\n"), std::string::npos);
    EXPECT_TRUE(std::regex_search(log, std::regex("FERTIG: Sicherung in \\d+s abgeschlossen.\n"))) << log;
  }
  // Retention after the first item's backup, in both logs.
  const std::string aret = "Aufbewahrung: 1 Sicherung(en) behalten, 0 entfernt.";
  // The rule allows three snapshots and one exists, hence one kept and none removed.
  EXPECT_NE(Log(*home_.Row(*ja)).find(aret), std::string::npos);
  EXPECT_NE(sys::ReadFile(fullLogPath(home_.Row(*ja)->LogFile)).value_or("").find(aret), std::string::npos);
  EXPECT_EQ(Log(*home_.Row(*jb)).find("Aufbewahrung"), std::string::npos);  // no rule, no forget
  EXPECT_TRUE(e.ActiveJobs().empty());
}

// The vault keeps 1 and the item 5, so the two rules give different counts after two backups and
// the log tells which one was used.
TEST_F(BackupTest, RetentionTakesTheVaultRuleAndSkipsAppendOnlyVaults) {
  vault_.Retention.KeepLast = 1;
  home_.Put(vault_);
  auto& e = home_.Start();
  auto item = AddItem("Gamma", {Tree("gamma", 2)}, 5);  // the vault's rule wins
  ASSERT_FALSE(e.Backup(Context::Background(), item.ID).err);
  auto second = e.Backup(Context::Background(), item.ID);  // direct call: a new running row
  ASSERT_FALSE(second.err) << second.err->message();
  EXPECT_EQ(home_.Row(second.record.ID)->Status, "success");
  // Two snapshots under the vault's rule of 1 leave one and remove one; the item's rule of 5 would
  // have logged two kept and none removed.
  EXPECT_NE(Log(second.record).find("Aufbewahrung: 1 Sicherung(en) behalten, 1 entfernt."), std::string::npos);
  EXPECT_EQ(testkit::SharedSnapshots(itemTag(item.ID)).size(), 1u);

  // The rule of 1 stays in force here, so only the append-only flag can explain that the count
  // grows from one snapshot to two.
  vault_.AppendOnly = true;
  home_.Put(vault_);
  // Set up before the third run because the notice goes to the program's log; the job's own log
  // must not mention retention.
  testkit::LogCapture logs;
  auto third = e.Backup(Context::Background(), item.ID);
  ASSERT_FALSE(third.err);
  EXPECT_EQ(third.record.Status, "success");
  EXPECT_EQ(testkit::SharedSnapshots(itemTag(item.ID)).size(), 2u);  // nothing forgotten
  EXPECT_TRUE(logs.Has("append-only Ziel: Aufbewahrung wird serverseitig durchgesetzt — kein Löschen"));
  EXPECT_EQ(Log(third.record).find("Aufbewahrung"), std::string::npos);
}

TEST_F(BackupTest, RetentionRunsOnlyForARuleThatKeepsSomething) {
  // Incremental images: the chunk store's retention would delete every
  // image that a rule of no positive count does not name.
  int image_retentions = 0;
  Options o;
  // The hook stands in for the whole job kind, so it has to call finish itself, as the real one
  // does; no volume is read.
  o.kinds.streamDiskImageCBT = [](const Context&, model::JobRecord&, const std::string&, const FinishFunc& finish,
                                  const model::ProtectedItem&, const restic::Repo&) -> Result<void> {
    finish("success", "");
    return {};
  };
  o.kinds.applyImageRetention = [&](const model::Retention&, const restic::Repo&,
                                    const model::ProtectedItem&) -> Result<void> {
    ++image_retentions;
    return {};
  };
  auto& e = home_.Start(std::move(o));
  // Incremental mode is what leads a diskimage item to the streamDiskImageCBT hook and its own
  // retention step.
  home_.Settings([](model::Settings& s) { s.DiskImageIncremental = true; });
  // A negative count keeps everything, and runs is how often retention may be called. One positive
  // count is enough to call it: last -1 with daily 2 gives one run, while last -1 alone gives
  // none.
  struct Case {
    model::Retention vault;
    model::Retention item;
    int runs;
  } cases[] = {
      {{}, {.KeepLast = -1}, 0},
      {{}, {.KeepLast = -1, .KeepDaily = -1, .KeepYearly = -3}, 0},
      {{.KeepWeekly = -1}, {.KeepLast = 3}, 0},  // the vault's rule (keep all) wins
      {{}, {.KeepLast = -1, .KeepDaily = 2}, 1},
      {{}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Sprintf("vault last %d weekly %d, item last %d daily %d", c.vault.KeepLast, c.vault.KeepWeekly,
                         c.item.KeepLast, c.item.KeepDaily));
    vault_.Retention = c.vault;
    home_.Put(vault_);
    auto item = EngineHome::FilesItem("Platte", {}, vault_.ID);
    item.BackupType = "diskimage";
    item.DiskImage = model::DiskImageCfg{};
    item.DiskImage->Volumes = {"C:"};
    item.Retention = c.item;
    home_.Put(item);
    // Starts again at 0 so that each case is compared with its own calls only.
    image_retentions = 0;
    auto res = e.Backup(Context::Background(), item.ID);
    ASSERT_FALSE(res.err) << res.err->message();
    EXPECT_EQ(res.record.Status, "success");
    EXPECT_EQ(image_retentions, c.runs);
  }
}

TEST_F(BackupTest, CancelOfAQueuedAndOfARunningBackupLeavesNoRepositoryLock) {
  home_.Settings([](model::Settings& s) { s.RateLimitKB = 1; });  // keeps restic busy
  auto& e = home_.Start();
  MustOkDir(home_.Join("slow"));
  // 3 << 20 bytes are 3 MiB, and random content does not compress, so the throttled upload is
  // still going when Cancel arrives.
  testkit::WriteRandomFile(home_.Join("slow/blob.bin"), 3 << 20);
  // The item has a retention rule on purpose: without one, the later check that no retention ran
  // would prove nothing.
  auto slow = AddItem("Langsam", {home_.Join("slow")}, 1);
  auto waiting = AddItem("Wartend", {Tree("waiting", 1)});
  auto running = e.SubmitBackup(slow.ID);
  auto queued = e.SubmitBackup(waiting.ID);
  ASSERT_TRUE(running && queued);
  // restic's own progress (after the first "preparing" event). Its file list
  // may already be empty: the file is read in milliseconds, and the slow
  // part is the upload that follows.
  ASSERT_TRUE(home_.bus->WaitFor([&](const auto& ev) {
    // Any file list other than the single preparing text counts, an empty one included, since it
    // can only come from restic itself.
    return !ev.done && ev.progress.JobID == *running &&
           (ev.progress.CurrentFiles.size() != 1 || ev.progress.CurrentFiles[0] != kPreparingText);
  }));
  // Only the running job is active; the one still waiting in the queue is not counted.
  EXPECT_EQ(e.ActiveJobs().size(), 1u);

  // The waiting job goes first: if the running one ended before, the queue could start the other.
  EXPECT_TRUE(e.Cancel(*queued));
  EXPECT_TRUE(e.Cancel(*running));  // true at once, before the job ended
  for (const auto& id : {*queued, *running}) {
    auto fin = home_.bus->WaitFinal(id);
    ASSERT_TRUE(fin);
    EXPECT_EQ(fin->Status, "cancelled");
    EXPECT_EQ(fin->Error, "cancelled");
  }
  ASSERT_TRUE(home_.WaitIdle());
  // Looked at only once the engine is idle, since restic holds its lock until it has shut down. A
  // lock left behind would stand in the way of later work that needs the repository to itself.
  EXPECT_EQ(testkit::RepoLocks(testkit::TheSharedRepo().location), 0u);
  EXPECT_TRUE(e.ActiveJobs().empty());
  EXPECT_EQ(Log(*home_.Row(*running)).find("Aufbewahrung"), std::string::npos);  // no retention
  // Restic writes the snapshot as the last step of a backup, so a cancelled upload leaves none.
  EXPECT_TRUE(testkit::SharedSnapshots(itemTag(slow.ID)).empty());
}

// Exit code 3 is restic's way of saying that a snapshot was made but some source files could not
// be read.
TEST_F(BackupTest, ResticExitThreeIsAWarningAndRetentionStillRuns) {
  std::string prefix;
  if (::geteuid() == 0) {
    // root reads every file; without these capabilities it reads like anyone.
    if (!sys::LookPath("setpriv")) GTEST_SKIP() << "setpriv is missing";
    // Root regains its capabilities at each exec, limited by the bounding set; taking both out
    // there makes the file mode count for restic as well.
    prefix = "setpriv --bounding-set=-dac_override,-dac_read_search ";
  }
  std::string wrapper_dir = home_.Join("wrap");
  MustOkDir(wrapper_dir);
  std::string wrapper = testkit::WriteResticWrapper(wrapper_dir, 0, prefix);
  home_.Settings([&](model::Settings& s) { s.ResticPath = wrapper; });
  auto& e = home_.Start();
  std::string src = Tree("partly", 2);
  // Only secret.txt is unreadable and the two files of the tree are not, so there is still
  // something to save. The chmod makes sure of mode 0 whatever WriteFile made of its mode
  // argument.
  ASSERT_TRUE(sys::WriteFile(src + "/secret.txt", "x", 0000));
  ::chmod((src + "/secret.txt").c_str(), 0);
  auto item = AddItem("Teilweise", {src}, 5);
  auto res = e.Backup(Context::Background(), item.ID);
  // A warning is no failure to the caller: err stays empty and the text is found in the record
  // alone.
  ASSERT_FALSE(res.err) << res.err->message();
  EXPECT_EQ(res.record.Status, "warning");
  EXPECT_EQ(res.record.Error, "some files could not be read (see log)");
  EXPECT_FALSE(res.record.SnapshotID.empty());
  EXPECT_EQ(home_.Row(res.record.ID)->Status, "warning");
  const std::string log = Log(res.record);
  EXPECT_NE(log.find("FERTIG: Sicherung in"), std::string::npos);
  EXPECT_NE(log.find("Aufbewahrung: 1 Sicherung(en) behalten, 0 entfernt."), std::string::npos) << log;
}

TEST_F(BackupTest, SourcesAndNamesAreDataNeverFlagsOrFormats) {
  auto& e = home_.Start();
  // Restic runs the value of --password-command as a command. If the second source were taken for
  // an option, touch would create this file.
  const std::string marker = home_.Join("pwned");
  const std::string odd = Tree("pct%x%s%n", 1);
  // A folder name that would forge a line of its own in the job log.
  const std::string forging = Tree("zeile\r\nFERTIG: Sicherung in 1s abgeschlossen.\x1b[2J", 1);
  auto item = AddItem("%s%d%n %v", {odd, "--password-command=touch " + marker, forging});
  auto res = e.Backup(Context::Background(), item.ID);
  ASSERT_FALSE(res.err) << res.err->message();  // restic skips the missing source
  EXPECT_EQ(res.record.Status, "success");
  EXPECT_FALSE(sys::PathExists(marker));
  auto snaps = testkit::SharedSnapshots(itemTag(item.ID));
  ASSERT_EQ(snaps.size(), 1u);
  // Three sources were given and two exist; the option lookalike is treated as a path that is
  // missing and leaves no entry.
  ASSERT_EQ(snaps[0].Paths.size(), 2u);
  EXPECT_EQ(snaps[0].Paths[0], odd);
  EXPECT_EQ(snaps[0].Paths[1], forging);
  const std::string log = Log(res.record);
  EXPECT_NE(log.find("=== Sicherung \"%s%d%n %v\" — "), std::string::npos) << log;
  EXPECT_NE(log.find("  • " + odd + "\n"), std::string::npos);
  EXPECT_NE(log.find("  • --password-command=touch " + marker + "\n"), std::string::npos);
  // The snapshot keeps the folder's real bytes, while the log shows them as visible escapes. The
  // name thus stays on its own bullet line and cannot pass for the job's closing line.
  EXPECT_NE(log.find("\n  • " + home_.Join("zeile\\r\\nFERTIG: Sicherung in 1s abgeschlossen.\\x1b[2J") + "\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find('\r'), std::string::npos);
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
}

TEST_F(BackupTest, StagedFoldersAreTheSourceAndGoneAfterTheJob) {
  struct Case {
    bool fail;
    const char* status;
  } cases[] = {{false, "success"}, {true, "error"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Each case needs its own home, because the hook is handed over at Start and behaves
    // differently per case.
    EngineHome home;
    home.Put(home.SharedVault());
    std::string staged;
    Options o;
    o.kinds.stageDatabaseDump = [&](const Context&, const std::string&, const model::ProtectedItem&) {
      auto dir = sys::MkdirTemp(home.engine().workDir(), "corvid-db-*");
      staged = *dir;
      (void)sys::WriteFile(staged + "/dump.sql", "CREATE TABLE t;");
      // The folder is returned along with the error, so the engine knows what to remove when the
      // dump fails halfway.
      return StagedFolder{staged, c.fail ? std::optional<Error>(Error("mysqldump: exit 2")) : std::nullopt};
    };
    auto& e = home.Start(std::move(o));
    // The item's own source does not exist, so a successful snapshot can only have come from the
    // staged folder.
    auto item = EngineHome::FilesItem("Datenbank", {"/nonexistent"}, testkit::TheSharedRepo().vaultID);
    item.BackupType = "database";
    home.Put(item);
    auto res = e.Backup(Context::Background(), item.ID);
    EXPECT_EQ(res.record.Status, c.status);
    // Proves that the hook ran; with an empty path the check for removal would say nothing.
    EXPECT_FALSE(staged.empty());
    EXPECT_FALSE(sys::PathExists(staged));
    if (!c.fail) {
      auto snaps = testkit::SharedSnapshots(itemTag(item.ID));
      ASSERT_EQ(snaps.size(), 1u);
      EXPECT_EQ(std::vector<std::string>(snaps[0].Paths), std::vector<std::string>{staged});
    } else {
      EXPECT_EQ(res.record.Error, "mysqldump: exit 2");
    }
  }
}

TEST_F(BackupTest, ImagesOfWindowsVolumesEndWithThePlatformMessage) {
  auto& e = home_.Start();
  // Whole-disk mode is decided before the volume list is looked at: an empty list with whole_disk
  // set gives the platform message, not the one about missing volumes. In the last case the
  // doubled colon is right, as the volume "C:" is followed by the colon of the message around it.
  struct Case {
    std::vector<std::string> volumes;
    bool whole_disk;
    bool incremental;
    std::string error;
  } cases[] = {
      {{"C:"}, false, false, "Disk-Image-Sicherung wird nur unter Windows unterstützt"},
      {{}, false, false, "Disk-Image-Sicherung \"Platte\" hat keine Laufwerke ausgewählt"},
      {{}, true, false, "Ganze-Platte-Sicherung wird nur unter Windows unterstützt"},
      {{}, true, true, "Ganze-Platte-Sicherung wird nur unter Windows unterstützt"},
      {{"C:"}, false, true,
       "Disk-Image von C:: VSS: disk-image backup is only supported on Windows (current OS: linux)"},
  };
  for (const auto& c : cases) {
    home_.Settings([&](model::Settings& s) { s.DiskImageIncremental = c.incremental; });
    auto item = EngineHome::FilesItem("Platte", {}, vault_.ID);
    item.BackupType = "diskimage";
    item.DiskImage = model::DiskImageCfg{};
    item.DiskImage->Volumes = c.volumes;
    item.DiskImage->WholeDisk = c.whole_disk;
    home_.Put(item);
    auto res = e.Backup(Context::Background(), item.ID);
    EXPECT_EQ(res.record.Status, "error");
    EXPECT_EQ(res.record.Error, c.error);
    // The stored row must carry the same text as the returned record.
    EXPECT_EQ(home_.Row(res.record.ID)->Error, c.error);
  }
}

}  // namespace
}  // namespace corvid::engine
