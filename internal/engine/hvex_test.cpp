// The Hyper-V and Exchange kinds: staging and its undo, backups into a
// restic vault and onto the test backup server, and the restores walked
// back out of them, driven through scripted platforms; and the fixed texts
// of this build's platforms.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/enginekit.h"
#include "engine/hvexjobs.h"
#include "engine/releaser.h"
#include "json/json.h"
#include "sys/dirwalk.h"
#include "testing/background.h"
#include "testing/enginekit/enginekit.h"
#include "testing/enginekit/pbs.h"
#include "testing/hvex/fakes.h"
#include "testing/matchers.h"
#include "testing/planted.h"
#include "testing/tempdir.h"

namespace corvid::engine {
namespace {

using testkit::EngineHome;
using testkit::FakeExchange;
using testkit::FakeHyperV;
using testkit::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using namespace hvexjobs;

using testkit::kBg;
// Drives the Hyper-V and Exchange jobs from their entry points on the Engine and checks what
// reaches the platforms, the job rows, the logs and the disk. The fixture HvexTest holds an engine
// home, a vault and two scripted platforms; a test scripts these, saves an item, calls Start and
// then asks for a backup or a restore. A backup hands back its result, while a restore hands back
// a job id, so checks on a restore come after Final has waited for its end. Names and Leftovers
// show what a job left in a folder.
const std::string kNoHyperV = "Hyper-V ist nur unter Windows verfügbar";
// Both texts are compared as the tail of a job's error, behind the prefix that names the step
// which failed.
const std::string kNoExchange = "Exchange on-premises ist nur unter Windows verfügbar";

// Lists one folder without descending into it. The order of readdir is unspecified, hence the sort
// that lets tests use ElementsAre. A folder that cannot be opened gives the same empty list as an
// empty one, so a test that must tell the two apart asks sys::PathExists.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (struct dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// The work folders of a kind left in dir.
std::vector<std::string> Leftovers(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& n : Names(dir)) {
    // Matching is by prefix, so a staging folder and the .lock file beside it both count. There is
    // no break after a match: a name that began with two of these prefixes would be listed twice,
    // which matters to a test that compares the exact list.
    for (std::string_view p : {kHyperVStagingPrefix, kExchangeStagingPrefix, kHyperVRestorePrefix,
                               kExchangeRestorePrefix}) {
      if (n.starts_with(p)) out.push_back(n);
    }
  }
  return out;
}

// The values are plausible rather than special: generation 2, 2 GiB of memory and one network
// card. The card gives the restore test a nested field to compare after the settings have gone
// through JSON and back.
hyperv::VMBackupConfig VMConfig(const std::string& name, std::vector<std::string> disks) {
  return hyperv::VMBackupConfig{.Name = name, .Generation = 2, .ProcessorCount = 2,
                                .MemoryStartupBytes = 2147483648, .Disks = std::move(disks),
                                .Nics = {{.Name = "eth0", .SwitchName = "LAN", .VlanID = 7}}};
}

// GoogleTest builds a new fixture for each test, so scripts and recorded calls do not carry over
// between tests. Within one test they do add up, which is why the loops below clear the failure
// maps or count from a baseline.
class HvexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_ = home_.SharedVault();
    home_.Put(vault_);
  }

  // The fakes go in by pointer, so a test may go on scripting them after the start. With fakes set
  // to false both options stay at their defaults and the engine runs with the platforms of this
  // build.
  Engine& Start(bool fakes = true) {
    Options o;
    if (fakes) {
      o.hyperv = &hv_;
      o.exchange = &ex_;
    }
    return home_.Start(std::move(o));
  }
  std::string WorkDir() { return home_.engine().workDir(); }
  // An unreadable log reads as an empty text, so a HasSubstr check fails with a clear message
  // instead of the test crashing on an empty result.
  std::string Log(const model::JobRecord& r) { return sys::ReadFile(r.LogFile).value_or(""); }
  std::string Log(const std::string& job_id) { return Log(*home_.Row(job_id)); }

  // Starts from a files item without paths and turns it into the other kind, which takes both the
  // type string and the configuration block. The item is not saved: the prepare calls take it as
  // it is, but Backup and the restores look it up by id, so those tests Put it first.
  model::ProtectedItem HyperVItem(std::vector<std::string> vms, const Uuid& vault) {
    model::ProtectedItem it = EngineHome::FilesItem("Hyper-V Host", {}, vault);
    it.BackupType = "hyperv";
    it.HyperV = model::HyperVCfg{.VMs = std::move(vms)};
    return it;
  }
  // An empty list of boxes is a valid choice and stands for all mailboxes of the server; leaving
  // out the Exchange block is the error case.
  model::ProtectedItem ExchangeItem(std::vector<std::string> boxes, const Uuid& vault) {
    model::ProtectedItem it = EngineHome::FilesItem("Exchange", {}, vault);
    it.BackupType = "exchange";
    it.Exchange = model::ExchangeCfg{.Mailboxes = std::move(boxes)};
    return it;
  }
  // A VM of the fake with one disk file per name below its own folder.
  std::vector<std::string> AddVM(const std::string& name, const std::string& folder,
                                 const std::vector<std::string>& disk_names) {
    // The folder is given apart from the VM name so that two VMs can own disks of the same file
    // name. The content names the VM and the disk, for example "disk of beta: disk.vhdx", so a
    // test can tell whose disk came back.
    std::vector<std::string> disks;
    for (const auto& d : disk_names) {
      const std::string p = home_.Join("hosts/" + folder + "/" + d);
      testkit::MustOk(sys::MkdirAll(sys::DirName(p), 0755), "mkdir");
      testkit::MustOk(sys::WriteFile(p, "disk of " + name + ": " + d), "disk");
      disks.push_back(p);
    }
    hv_.vms[name] = VMConfig(name, disks);
    return disks;
  }
  // A snapshot of paths in the shared restic repository carrying the item's
  // tag, as if the item's backup had made it; its id.
  std::string SnapshotOf(const model::ProtectedItem& item, const std::vector<std::string>& paths) {
    const testkit::SharedRepo& shared = testkit::TheSharedRepo();
    auto client = restic::NewClient("", shared.root + "/cache");
    EXPECT_TRUE(client);
    // The ASSERT macros return without a value and cannot be used in a function that returns a
    // string. The failure is recorded by the EXPECT above and the function leaves by hand.
    if (!client) return "";
    restic::BackupResult made = client->Backup(kBg, testkit::SharedResticRepo(shared),
                                               restic::BackupRequest{.Paths = paths, .Tags = {itemTag(item.ID)}});
    EXPECT_FALSE(made.err) << made.err->message();
    return made.summary ? made.summary->SnapshotID : "";
  }
  // Waits for the end of a restore started by the engine.
  model::JobRecord Final(const std::string& job_id) {
    // Gives the job 60 seconds. On a timeout the test is marked as failed and an empty record
    // comes back, so the caller's own check of the status fails as well rather than reading a
    // missing value.
    auto r = home_.bus->WaitFinal(job_id, 60s);
    EXPECT_TRUE(r.has_value()) << "restore " << job_id << " did not end";
    return r.value_or(model::JobRecord{});
  }

  EngineHome home_;
  model::Vault vault_;
  FakeHyperV hv_;
  FakeExchange ex_;
};

// ---------- names ----------

TEST(HvexNames, FileNamesAndCollisionSuffixes) {
  // Each refused character becomes one underscore and runs are not merged: the colon and the blank
  // in "Sales: Team/2024" give the two underscores of "Sales__Team_2024". Different names can
  // therefore end up equal, which is what uniqueFileName resolves.
  EXPECT_EQ(vmSettingsFileName("Web Server/1"), "vm-Web_Server_1.json");
  EXPECT_EQ(vmSettingsFileName("a\\b:c*d"), "vm-a_b_c_d.json");
  EXPECT_EQ(exchangeExportFileName("Sales: Team/2024"), "Sales__Team_2024.pst");
  EXPECT_EQ(exchangeExportFileName("a?b\"c<d>e|f\\g*h"), "a_b_c_d_e_f_g_h.pst");

  // The calls share one set, so their order decides the results. The third call finds a_b.pst
  // taken and number 2 used by A_B_2.pst, and gets 3. "a_b_2.pst" then collides with A_B_2.pst and
  // has its whole stem extended to a_b_2_2. Without an extension the number goes at the end.
  std::set<std::string> taken;
  EXPECT_EQ(uniqueFileName(taken, "a_b.pst"), "a_b.pst");
  EXPECT_EQ(uniqueFileName(taken, "A_B.pst"), "A_B_2.pst");  // same file on Windows
  EXPECT_EQ(uniqueFileName(taken, "a_b.pst"), "a_b_3.pst");
  EXPECT_EQ(uniqueFileName(taken, "a_b_2.pst"), "a_b_2_2.pst");
  EXPECT_EQ(uniqueFileName(taken, "noext"), "noext");
  EXPECT_EQ(uniqueFileName(taken, "noext"), "noext_2");

  // The key brings a Windows path and a slash path into one form: lower case, forward slashes, no
  // drive colon and no leading slash. Dot-dot parts and doubled slashes are resolved too, so two
  // spellings of one path give one key.
  EXPECT_EQ(diskPathKey("C:\\VMs\\Web\\Disk.VHDX"), "c/vms/web/disk.vhdx");
  EXPECT_EQ(diskPathKey("/srv/vms/a/disk.vhdx"), "srv/vms/a/disk.vhdx");
  EXPECT_EQ(diskPathKey("/srv/../srv/vms//a.vhd"), "srv/vms/a.vhd");
}

// ---------- Hyper-V backup staging ----------

// Settings files and checkpoints per VM in the item's order; sources are
// the disks in order, then the folder; the clean-up takes it all back.
TEST_F(HvexTest, HyperVStagingLayoutAndCleanup) {
  // The first and third VM names differ, but the slash and the blank of the first are replaced by
  // underscores, so both ask for vm-Web_Server_1.json. The item lists them in this order, and the
  // later one must get the number.
  const auto web = AddVM("Web Server/1", "web", {"os.vhdx", "data.vhdx"});
  const auto db = AddVM("db01", "db", {"db.vhdx"});
  AddVM("Web_Server_1", "web2", {"other.vhdx"});  // the same settings file name
  model::ProtectedItem item = HyperVItem({"Web Server/1", "db01", "Web_Server_1"}, vault_.ID);
  Engine& e = Start();
  const std::string log = home_.Join("stage.log");

  PreparedSources p = e.prepareHyperVSources(kBg, log, item);
  ASSERT_FALSE(p.err) << p.err->message();
  // Two disks, one disk and one disk make four, and the staging folder with the settings files is
  // the fifth and last.
  ASSERT_EQ(p.sources.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(p.sources.begin(), p.sources.begin() + 4),
            (std::vector<std::string>{web[0], web[1], db[0], hv_.vms["Web_Server_1"].Disks[0]}));
  const std::string staging = p.sources.back();
  EXPECT_EQ(sys::DirName(staging), WorkDir());
  EXPECT_THAT(sys::BaseName(staging), StartsWith("corvid-hyperv-"));
  // The name must go on after the prefix, since that is what keeps the folders of two jobs apart.
  EXPECT_GT(sys::BaseName(staging).size(), std::string("corvid-hyperv-").size());
  // The folder is open to its owner alone, and so are the settings files in it (0600 below).
  EXPECT_EQ(testkit::ModeOf(staging), 0700u);
  // This is the sorted order of Names, not the item's: a dot sorts before an underscore and a
  // capital W before a small d.
  EXPECT_THAT(Names(staging), ElementsAre("vm-Web_Server_1.json", "vm-Web_Server_1_2.json", "vm-db01.json"));
  EXPECT_EQ(testkit::ModeOf(staging + "/vm-db01.json"), 0600u);
  EXPECT_EQ(*sys::ReadFile(staging + "/vm-db01.json"), EncodeJsonIndent(hv_.vms["db01"]));
  // Decoding the numbered file proves that it belongs to the third VM. Had the two been swapped,
  // the list of names above would look just the same.
  hyperv::VMBackupConfig second;
  ASSERT_TRUE(DecodeJson(*sys::ReadFile(staging + "/vm-Web_Server_1_2.json"), second));
  EXPECT_EQ(second.Name, "Web_Server_1");

  const auto live = hv_.LiveCheckpoints();
  ASSERT_EQ(live.size(), 3u);
  // The name of the checkpoint follows the last slash. Searching from the end matters because "Web
  // Server/1" has a slash of its own.
  for (const auto& cp : live) EXPECT_THAT(cp.substr(cp.rfind('/') + 1), ::testing::MatchesRegex("CorvidBackup-[0-9a-f]{8}"));

  const std::string text = sys::ReadFile(log).value_or("");
  // The date and time vary, so the pattern fixes just their shape, 10 and 8 characters. The
  // parentheses and the plus sign of the log text are escaped because they are operators in the
  // pattern.
  EXPECT_THAT(text, ::testing::ContainsRegex(
                        "=== Hyper-V \"Web Server/1\" — Konfiguration \\+ Checkpoint \\([0-9-]{10} [0-9:]{8}\\) ===\n"
                        "VM \"Web Server/1\": 2 Platte\\(n\\) eingefroren, wird in-place gesichert.\n"));
  EXPECT_THAT(text, HasSubstr("VM \"db01\": 1 Platte(n) eingefroren, wird in-place gesichert.\n"));

  // The caller owns the clean-up: checkpoints and folder stay until it runs, because the disks are
  // read in place while the checkpoints exist. It is asserted first, as an empty function cannot
  // be called.
  ASSERT_TRUE(p.cleanup);
  p.cleanup();
  EXPECT_THAT(hv_.LiveCheckpoints(), IsEmpty());
  EXPECT_FALSE(sys::PathExists(staging));
}

// A failure at the second VM (reading it, or its checkpoint) removes the
// first VM's checkpoint and the folder, and ends the job with its text.
TEST_F(HvexTest, HyperVFailureAtTheSecondVMUndoesCheckpointsAndFolder) {
  // The pointer to member picks which failure map of the fake a case fills, so one loop body
  // covers a failure while reading the VM and one while making its checkpoint.
  struct Case {
    const char* name;
    std::map<std::string, Error> FakeHyperV::*fail;
    std::string text;
  };
  const Case cases[] = {
      {"settings", &FakeHyperV::fail_get, "VM \"vm2\" lesen: WMI-Fehler"},
      {"checkpoint", &FakeHyperV::fail_checkpoint, "Checkpoint der VM \"vm2\": WMI-Fehler"},
  };
  AddVM("vm1", "vm1", {"a.vhdx"});
  AddVM("vm2", "vm2", {"b.vhdx"});
  AddVM("vm3", "vm3", {"c.vhdx"});
  model::ProtectedItem item = HyperVItem({"vm1", "vm2", "vm3"}, vault_.ID);
  home_.Put(item);
  Engine& e = Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both maps are emptied first. Otherwise the settings failure of the first case would still
    // stop the second one before it got to its checkpoint.
    hv_.fail_get.clear();
    hv_.fail_checkpoint.clear();
    (hv_.*c.fail).insert_or_assign("vm2", Error("WMI-Fehler"));
    JobResult r = e.Backup(kBg, item.ID);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->message(), c.text);
    EXPECT_EQ(home_.Row(r.record.ID)->Status, "error");
    EXPECT_EQ(home_.Row(r.record.ID)->Error, c.text);
    EXPECT_THAT(hv_.LiveCheckpoints(), IsEmpty());
    EXPECT_THAT(Leftovers(WorkDir()), IsEmpty());
    // The last call has to be the removal of vm1's checkpoint: vm2 failed without leaving one, and
    // the undo is the last thing the job asks of the platform. No call names vm3, so the loop
    // stopped at the failure.
    const auto calls = hv_.Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_THAT(calls.back(), StartsWith("RemoveCheckpoint vm1 CorvidBackup-"));
    for (const auto& call : calls) EXPECT_THAT(call, ::testing::Not(HasSubstr("vm3")));
  }
  // A failed staging step ends the job before anything is stored, so the repository holds no
  // snapshot with this item's tag.
  EXPECT_THAT(testkit::SharedSnapshots(itemTag(item.ID)), IsEmpty());
}

TEST_F(HvexTest, HyperVWithoutVMsIsRefusedAndStagesNothing) {
  Engine& e = Start();
  // The two items cover both ways to have no VMs: a Hyper-V block with an empty list and no block
  // at all. They end in the same text. The clean-up stays empty on this path, so a caller must
  // test it before calling it.
  for (auto item : {HyperVItem({}, vault_.ID), EngineHome::FilesItem("x", {}, vault_.ID)}) {
    PreparedSources p = e.prepareHyperVSources(kBg, "", item);
    ASSERT_TRUE(p.err);
    EXPECT_EQ(p.err->message(), "keine Hyper-V-VMs ausgewählt");
    EXPECT_FALSE(p.cleanup);
  }
  EXPECT_THAT(Leftovers(WorkDir()), IsEmpty());
  EXPECT_THAT(hv_.Calls(), IsEmpty());
}

// ---------- Hyper-V backup and restore through restic ----------

// Two VMs whose disks have the same file name each get their own disks
// back: disks are found by their whole path.
TEST_F(HvexTest, HyperVBackupAndRestoreThroughRestic) {
  // The blanks in the folder name and the upper-case extension are deliberate: such disks must be
  // found, and Data.VHDX must keep its spelling when it is placed under the target.
  AddVM("alpha", "alpha/Virtual Hard Disks", {"disk.vhdx", "Data.VHDX"});
  AddVM("beta", "beta/Virtual Hard Disks", {"disk.vhdx"});
  model::ProtectedItem item = HyperVItem({"alpha", "beta"}, vault_.ID);
  home_.Put(item);
  Engine& e = Start();
  JobResult backup = e.Backup(kBg, item.ID);
  ASSERT_FALSE(backup.err) << backup.err->message();
  EXPECT_THAT(hv_.LiveCheckpoints(), IsEmpty());
  EXPECT_THAT(Leftovers(WorkDir()), IsEmpty());

  const std::string target = home_.Join("restore target");
  auto id = e.RestoreHyperV(kBg, item.ID, backup.record.SnapshotID, target);
  ASSERT_THAT(id, IsOk());
  model::JobRecord done = Final(*id);
  ASSERT_EQ(done.Status, "success") << done.Error;
  EXPECT_EQ(done.Type, "restore");
  EXPECT_EQ(done.ItemID, item.ID.String());
  EXPECT_EQ(done.VaultID, vault_.ID.String());

  const auto rebuilt = hv_.RebuiltVMs();
  ASSERT_EQ(rebuilt.size(), 2u);
  // Filed by the original VM name, so the checks do not depend on the order in which the VMs were
  // rebuilt.
  std::map<std::string, FakeHyperV::Rebuilt> by;
  for (const auto& r : rebuilt) by[r.config.Name] = r;
  EXPECT_EQ(by["alpha"].contents,
            (std::vector<std::string>{"disk of alpha: disk.vhdx", "disk of alpha: Data.VHDX"}));
  EXPECT_EQ(by["beta"].contents, (std::vector<std::string>{"disk of beta: disk.vhdx"}));
  // The suffix is not known beforehand, so it is read from the last six characters of one new name
  // and then expected in the other names, folders and log lines.
  const std::string suffix = by["alpha"].new_name.substr(by["alpha"].new_name.size() - 6);
  EXPECT_EQ(by["alpha"].new_name, "alpha-restored-" + suffix);
  EXPECT_EQ(by["beta"].new_name, "beta-restored-" + suffix);  // one suffix per restore
  EXPECT_EQ(by["alpha"].folder, target + "/alpha-restored-" + suffix);
  // A disk keeps its own file name directly below the folder of its VM; the source path is not
  // repeated there. The order is that of the settings file.
  EXPECT_EQ(by["alpha"].disks, (std::vector<std::string>{by["alpha"].folder + "/disk.vhdx",
                                                        by["alpha"].folder + "/Data.VHDX"}));
  EXPECT_EQ(by["alpha"].config.Nics, hv_.vms["alpha"].Nics);
  EXPECT_THAT(Leftovers(WorkDir()), IsEmpty());

  const std::string log = Log(done);
  EXPECT_THAT(log, HasSubstr("=== Hyper-V-Restore — Snapshot wird extrahiert … ===\n"));
  EXPECT_THAT(log, HasSubstr("Baue VM \"alpha\" neu auf (New-VM \"alpha-restored-" + suffix + "\", 2 Platte(n)) in " +
                             by["alpha"].folder + " …\nVM \"alpha\" wiederhergestellt (als \"alpha-restored-" +
                             suffix + "\").\n"));
  EXPECT_THAT(log, HasSubstr("2 VM(s) wiederhergestellt.\n"));

  // The next restore of the snapshot gets another suffix.
  auto again = e.RestoreHyperV(kBg, item.ID, backup.record.SnapshotID, target);
  ASSERT_THAT(again, IsOk());
  ASSERT_EQ(Final(*again).Status, "success");
  // Compares the last rebuilt VM with the first run's suffix. A new suffix is what keeps a
  // repeated restore into the same target from meeting the folders of the earlier one.
  EXPECT_NE(hv_.RebuiltVMs().back().new_name.substr(hv_.RebuiltVMs().back().new_name.size() - 6), suffix);
}

// On the backup server each disk file is an archive of its own holding
// the file under its whole path, so disks of one name stay apart there too.
TEST_F(HvexTest, HyperVBackupAndRestoreThroughTheBackupServer) {
  // The vault's strings are sealed through this home, because it is the engine of this home that
  // has to open them again.
  model::Vault pbs = testkit::SharedPbsVault([this](const std::string& s) { return home_.Seal(s); });
  home_.Put(pbs);
  AddVM("alpha", "pbs-alpha", {"disk.vhdx"});
  AddVM("beta", "pbs-beta", {"disk.vhdx"});
  model::ProtectedItem item = HyperVItem({"alpha", "beta"}, pbs.ID);
  item.Name = "Hyper-V PBS";
  home_.Put(item);
  Engine& e = Start();
  JobResult backup = e.Backup(kBg, item.ID);
  ASSERT_FALSE(backup.err) << backup.err->message();
  EXPECT_THAT(hv_.LiveCheckpoints(), IsEmpty());
  EXPECT_THAT(Leftovers(WorkDir()), IsEmpty());

  auto id = e.RestoreHyperV(kBg, item.ID, backup.record.SnapshotID, home_.Join("pbs-vms"));
  ASSERT_THAT(id, IsOk());
  model::JobRecord done = Final(*id);
  ASSERT_EQ(done.Status, "success") << done.Error;
  std::map<std::string, std::vector<std::string>> got;
  for (const auto& r : hv_.RebuiltVMs()) got[r.config.Name] = r.contents;
  // Comparing the whole map also catches a VM that is missing or one too many, and a disk of beta
  // handed to alpha.
  EXPECT_EQ(got, (std::map<std::string, std::vector<std::string>>{{"alpha", {"disk of alpha: disk.vhdx"}},
                                                                  {"beta", {"disk of beta: disk.vhdx"}}}));
  EXPECT_THAT(Leftovers(WorkDir()), IsEmpty());
}

// A snapshot's disks are matched by whole path in any letter case, never
// by file name alone; an unreadable settings file is passed over; a VM
// without its disks ends the job and leaves the VMs built before it.
TEST_F(HvexTest, HyperVRestoreMatchesWholePathsInAnyCase) {
  model::ProtectedItem item = HyperVItem({"gamma"}, vault_.ID);
  home_.Put(item);
  // The tree is written by hand because a backup through the fake would not produce a broken
  // settings file, a link among the disks or a VM whose disk is missing.
  const std::string src = home_.Join("crafted");
  ASSERT_TRUE(sys::MkdirAll(src + "/G", 0755));
  ASSERT_TRUE(sys::MkdirAll(src + "/other", 0755));
  ASSERT_TRUE(sys::WriteFile(src + "/G/Disk.VHDX", "gamma's disk"));
  // This is the tempting wrong match. Its file name equals the last part of the disk paths
  // recorded for gamma and for zeta, so a search by name alone would give one of them a foreign
  // disk.
  ASSERT_TRUE(sys::WriteFile(src + "/other/disk.vhdx", "someone else's disk"));
  // The settings of gamma list this link as a second disk. The restore passes over it and still
  // builds the VM with the one real file, so a link does not count as a missing disk.
  ASSERT_EQ(::symlink((src + "/other/disk.vhdx").c_str(), (src + "/G/extra.vhdx").c_str()), 0);
  ASSERT_TRUE(sys::WriteFile(src + "/vm-bad.json", "{kaputt"));
  ASSERT_TRUE(sys::WriteFile(src + "/vm-gamma.json",
                             EncodeJsonIndent(VMConfig("gamma", {src + "/g/disk.vhdx", src + "/G/extra.vhdx"}))));
  // No file of the snapshot has this path, so zeta ends the job. Its settings file sorts after
  // that of gamma, which is why gamma has been built by then.
  ASSERT_TRUE(sys::WriteFile(src + "/vm-zeta.json", EncodeJsonIndent(VMConfig("zeta", {src + "/missing/disk.vhdx"}))));
  const testkit::SharedRepo& shared = testkit::TheSharedRepo();
  auto client = restic::NewClient("", shared.root + "/cache");
  ASSERT_TRUE(client);
  restic::BackupResult made = client->Backup(kBg, testkit::SharedResticRepo(shared),
                                             restic::BackupRequest{.Paths = {src}, .Tags = {itemTag(item.ID)}});
  ASSERT_FALSE(made.err) << made.err->message();
  Engine& e = Start();

  auto id = e.RestoreHyperV(kBg, item.ID, made.summary->SnapshotID, home_.Join("vms"));
  ASSERT_THAT(id, IsOk());
  model::JobRecord done = Final(*id);
  EXPECT_EQ(done.Status, "error");
  EXPECT_EQ(done.Error, "wiederhergestellte VHDX für VM \"zeta\" nicht gefunden");
  const auto rebuilt = hv_.RebuiltVMs();
  ASSERT_EQ(rebuilt.size(), 1u);
  EXPECT_EQ(rebuilt[0].config.Name, "gamma");
  EXPECT_EQ(rebuilt[0].contents, std::vector<std::string>{"gamma's disk"});  // the link is no disk
  // The file takes the spelling stored in the snapshot, Disk.VHDX, although the settings say
  // disk.vhdx. Lower case is used for the comparison and not for the result.
  EXPECT_EQ(sys::ReadFile(rebuilt[0].folder + "/Disk.VHDX").value_or(""), "gamma's disk");
  EXPECT_THAT(Log(done), HasSubstr("WARN: Konfig vm-bad.json unlesbar — übersprungen.\n"));
  EXPECT_THAT(Leftovers(WorkDir()), IsEmpty());
}

// Refusals: the wrong kind or a system folder before any row; a snapshot of
// another item before anything is extracted. A VM the host cannot build
// ends the job there, its disks already placed under the target.
TEST_F(HvexTest, HyperVRestoreRefusals) {
  AddVM("vm1", "r1", {"a.vhdx"});
  model::ProtectedItem item = HyperVItem({"vm1"}, vault_.ID);
  // Backs up the folder that also holds the VM's disk, so the foreign snapshot has real content
  // and the refusal further down has to come from its owner, not from missing files.
  model::ProtectedItem other = EngineHome::FilesItem("Andere", {home_.Join("hosts")}, vault_.ID);
  home_.Put(item);
  home_.Put(other);
  Engine& e = Start();
  JobResult mine = e.Backup(kBg, item.ID);
  ASSERT_FALSE(mine.err) << mine.err->message();
  JobResult theirs = e.Backup(kBg, other.ID);
  ASSERT_FALSE(theirs.err) << theirs.err->message();

  EXPECT_THAT(e.RestoreHyperV(kBg, other.ID, theirs.record.SnapshotID, ""),
              testkit::ErrorMessageIs("das ist keine Hyper-V-Sicherung"));
  // The message names the system folder /etc and not the path that was asked for, /etc/vms: a
  // folder below a system folder is refused as well.
  EXPECT_THAT(e.RestoreHyperV(kBg, item.ID, mine.record.SnapshotID, "/etc/vms"),
              testkit::ErrorMessageIs("Wiederherstellung in das Systemverzeichnis \"/etc\" ist nicht erlaubt"));
  // The default target, relative on this platform, passes the guard from a
  // working folder outside the system folders (a tree checked out below
  // /root would otherwise put it under one).
  char here[4096];
  ASSERT_NE(::getcwd(here, sizeof here), nullptr);
  testkit::TempDir cwd;
  ASSERT_EQ(::chdir(cwd.path().c_str()), 0);
  // Declared after the temporary folder, so it is destroyed first and the process has left that
  // folder before the folder's own destructor runs. It also restores the working folder when an
  // ASSERT ends the test early.
  Releaser back([&] { (void)::chdir(here); });
  EngineKit kit(e);
  // The plan is called directly because it returns the chosen target. A target of blanks and a tab
  // counts as not given and leads to the default.
  auto plan = planHyperVRestore(kit, item.ID, "  \t");
  ASSERT_THAT(plan, IsOk());
  EXPECT_EQ(plan->target, "C:\\Corvid-HyperV-Restore");
  // Two refused restores and one bare plan have written no row. The row comes with the job, after
  // planning has succeeded.
  EXPECT_EQ(home_.hist().List(history::Filter{.Type = "restore"})->size(), 0u);

  const std::string target = home_.Join("t");
  auto id = e.RestoreHyperV(kBg, item.ID, theirs.record.SnapshotID, target);
  // The owner of a snapshot is checked inside the job. The request therefore succeeds and returns
  // an id, and the refusal is found in the record of the finished job.
  ASSERT_THAT(id, IsOk());
  model::JobRecord done = Final(*id);
  EXPECT_EQ(done.Status, "error");
  EXPECT_EQ(done.Error, "Snapshot \"" + theirs.record.SnapshotID + "\" gehört nicht zur Sicherung \"Hyper-V Host\"");
  EXPECT_THAT(Log(done), ::testing::Not(HasSubstr("extrahiert")));
  // Not even the target folder is made for a snapshot of another item.
  EXPECT_FALSE(sys::PathExists(target));

  hv_.fail_rebuild.insert_or_assign("vm1", Error(kNoHyperV));
  id = e.RestoreHyperV(kBg, item.ID, mine.record.SnapshotID, target);
  ASSERT_THAT(id, IsOk());
  done = Final(*id);
  EXPECT_EQ(done.Error, "VM \"vm1\" wiederherstellen: " + kNoHyperV);
  EXPECT_THAT(hv_.RebuiltVMs(), IsEmpty());
  // The VM's folder is still there although no VM was built: the disks are placed first and the
  // platform is called afterwards, and the failure does not take them back.
  EXPECT_THAT(Names(target), ::testing::Contains(StartsWith("vm1-restored-")));
  EXPECT_THAT(Leftovers(WorkDir()), IsEmpty());
}

// The target folder is judged where it leads when the job reaches it, not
// only when the restore is asked for: a link swapped in at the target or at
// a folder above it while the job waits for the vault and leading into a
// system folder is refused then, and no VM folder or disk goes there. A
// link that another user put into a folder everyone may write (sticky) is
// not followed; the operator's own link there is.
TEST_F(HvexTest, HyperVTargetIsReachedWhenTheJobRunsAndNoLinkOfAnotherUserIsFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to write in /etc and to plant links of another user";
  AddVM("alpha", "swap-alpha", {"disk.vhdx"});
  model::ProtectedItem item = HyperVItem({"alpha"}, vault_.ID);
  home_.Put(item);
  Engine& e = Start();
  JobResult backup = e.Backup(kBg, item.ID);
  ASSERT_FALSE(backup.err) << backup.err->message();

  testkit::LinkedTargets places(home_.Join("targets"));
  ASSERT_TRUE(places.planted);

  const struct {
    // A case gives the requested target, a change made while the job waits, the folder a followed
    // link would lead to, and the text expected in the error. An empty text marks the case that
    // must succeed.
    const char* name;
    std::string target;
    std::function<void()> while_waiting;  // none: nothing changes
    std::string leads_to;                 // where a followed link would take the VM
    std::string refused;                  // "": restored there
  } cases[] = {
      {"the target, swapped for a link into /etc", places.work + "/t1",
       testkit::LinkedTargets::SwapForLink(places.work + "/t1", places.system.Join("a")), places.system.Join("a"),
       testkit::kRefusedSystemEtc},
      {"a folder above it, swapped for a link into /etc", places.work + "/up/out",
       testkit::LinkedTargets::SwapForLink(places.work + "/up", places.system.Join("b")), places.system.Join("b"),
       testkit::kRefusedSystemEtc},
      {"another user's link in a shared folder", places.shared + "/theirs", nullptr, places.theirs_lead.path(),
       "not followed"},
      {"a folder below that link", places.shared + "/theirs/below", nullptr, places.theirs_lead.path(), "not followed"},
      {"the operator's own link there", places.shared + "/mine", nullptr, places.mine_lead.path(), ""},
  };
  // The folders to be swapped must exist as plain folders when the restore is asked for, so that
  // planning accepts them. The places the links lead to must exist too, or the empty listing
  // checked later would prove nothing.
  for (const std::string& folder :
       {places.work + "/t1", places.work + "/up/out", places.system.Join("a"), places.system.Join("b")}) {
    ASSERT_TRUE(sys::MkdirAll(folder, 0755));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake keeps the VMs of earlier cases, so a case compares against the count before its own
    // restore.
    const size_t rebuilt = hv_.RebuiltVMs().size();
    // Holding the vault's lock makes the started job wait. The order below is the point of the
    // test: the request is planned against the plain folder, then the link is put in its place,
    // and then reset releases the lock and lets the job run. The optional allows that release at a
    // chosen moment.
    std::optional<Releaser> held(e.lockVault(vault_.ID));
    auto id = e.RestoreHyperV(kBg, item.ID, backup.record.SnapshotID, c.target);
    ASSERT_THAT(id, IsOk());
    if (c.while_waiting) c.while_waiting();
    held.reset();
    model::JobRecord done = Final(*id);
    EXPECT_THAT(Leftovers(WorkDir()), IsEmpty());
    if (c.refused.empty()) {
      ASSERT_EQ(done.Status, "success") << done.Error;
      ASSERT_EQ(hv_.RebuiltVMs().size(), rebuilt + 1);
      const FakeHyperV::Rebuilt vm = hv_.RebuiltVMs().back();
      EXPECT_EQ(vm.contents, std::vector<std::string>{"disk of alpha: disk.vhdx"});
      // The file is read through the folder the link leads to and not through the target, which
      // proves that the operator's link was really followed.
      EXPECT_EQ(sys::ReadFile(c.leads_to + "/" + vm.new_name + "/disk.vhdx").value_or(""), "disk of alpha: disk.vhdx");
      continue;
    }
    // The folder behind the link is checked first: an error in the record would not help if a VM
    // folder had already been written there.
    EXPECT_THAT(Names(c.leads_to), IsEmpty()) << "written where the link leads";
    EXPECT_EQ(hv_.RebuiltVMs().size(), rebuilt) << "a VM was built";
    EXPECT_EQ(done.Status, "error");
    EXPECT_THAT(done.Error, HasSubstr(c.refused));
  }
}

// A VM's folder is a name the restore makes below the target. One that
// stands there already in a folder that everyone may write (here made as
// the first VM is rebuilt, when the restore's suffix is known), made by
// another user or open to others' writes, fails the restore naming the
// folder and its owner, and no disk goes into it; the operator's own is
// used.
TEST_F(HvexTest, HyperVRefusesAVMFolderThatAnotherUserMayWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders to another user";
  AddVM("alpha", "own-alpha", {"a.vhdx"});
  AddVM("beta", "own-beta", {"b.vhdx"});
  model::ProtectedItem item = HyperVItem({"alpha", "beta"}, vault_.ID);
  home_.Put(item);
  Engine& e = Start();
  JobResult backup = e.Backup(kBg, item.ID);
  ASSERT_FALSE(backup.err) << backup.err->message();
  const std::string work = home_.Join("targets");
  ASSERT_TRUE(sys::MkdirAll(work, 0755));

  int n = 0;
  for (const testkit::FoundFolder& found : testkit::FoundFolders()) {
    SCOPED_TRACE(found.name);
    // A numbered target per case keeps the folder found by one case out of the way of the next.
    const std::string target = work + "/shared" + std::to_string(++n);
    ASSERT_TRUE(testkit::MakeSharedFolder(target));
    std::string folder;
    // The name of beta's folder contains the suffix, which is unknown until alpha has been built.
    // The hook runs between the two VMs, takes the suffix after the last hyphen of alpha's new
    // name and puts the folder of this case where beta's is about to go. It returns at once for
    // beta.
    hv_.after_rebuild = [&](const FakeHyperV::Rebuilt& vm) {
      if (vm.config.Name != "alpha") return;
      const std::string suffix = vm.new_name.substr(vm.new_name.rfind('-') + 1);
      folder = target + "/beta-restored-" + suffix;
      EXPECT_TRUE(testkit::MakeFoundFolder(folder, found)) << folder;
    };
    const size_t rebuilt = hv_.RebuiltVMs().size();
    auto id = e.RestoreHyperV(kBg, item.ID, backup.record.SnapshotID, target);
    ASSERT_THAT(id, IsOk());
    model::JobRecord done = Final(*id);
    // The hook refers to locals of this pass, so it is taken out before they go out of scope, and
    // after Final, when the job is over and can no longer call it.
    hv_.after_rebuild = nullptr;
    // An empty name means that the hook did not run and no folder was planted, in which case the
    // checks below would say nothing about the refusal.
    ASSERT_FALSE(folder.empty()) << "alpha was not rebuilt: " << done.Error;
    EXPECT_THAT(Leftovers(WorkDir()), IsEmpty());
    if (!found.refused) {
      ASSERT_EQ(done.Status, "success") << done.Error;
      ASSERT_EQ(hv_.RebuiltVMs().size(), rebuilt + 2);
      EXPECT_EQ(sys::ReadFile(folder + "/b.vhdx").value_or(""), "disk of beta: b.vhdx");
      continue;
    }
    EXPECT_THAT(Names(folder), IsEmpty()) << "written into the folder";
    // One VM more than before is alpha, which was finished before the failure and stays. Beta must
    // not have reached the platform.
    EXPECT_EQ(hv_.RebuiltVMs().size(), rebuilt + 1) << "beta was built";
    EXPECT_EQ(done.Status, "error");
    EXPECT_THAT(done.Error, HasSubstr(folder));
    // The operator needs the owner to judge the folder, so the numeric user id has to appear in
    // the text beside the path.
    EXPECT_THAT(done.Error, HasSubstr("uid " + std::to_string(found.owner)));
    EXPECT_THAT(done.Error, HasSubstr(sys::ErrForeignFolder.message()));
  }
}

// ---------- Exchange ----------

TEST_F(HvexTest, ExchangeStagingNamesAndCollisions) {
  // Three of the five identities lead to the same name once replaced and compared without case:
  // "a/b" takes a_b.pst, "a:b" becomes a_b_2.pst and "A b" becomes A_b_3.pst, keeping its capital.
  // The numbers follow the order of the item.
  model::ProtectedItem item = ExchangeItem({"Sales: Team/2024", "a/b", "a:b", "A b", "anna@example.org"}, vault_.ID);
  Engine& e = Start();
  const std::string log = home_.Join("ex.log");
  PreparedSources p = e.prepareExchangeSources(kBg, log, item);
  ASSERT_FALSE(p.err) << p.err->message();
  // Five sources for five mailboxes: on a restic vault the files themselves are the sources,
  // without the folder that holds them.
  ASSERT_EQ(p.sources.size(), 5u);
  const std::string staging = sys::DirName(p.sources[0]);
  EXPECT_EQ(sys::DirName(staging), WorkDir());
  EXPECT_THAT(sys::BaseName(staging), StartsWith("corvid-exchange-"));
  EXPECT_EQ(testkit::ModeOf(staging), 0700u);
  std::vector<std::string> names;
  for (const auto& s : p.sources) names.push_back(sys::BaseName(s));
  EXPECT_THAT(names, ElementsAre("Sales__Team_2024.pst", "a_b.pst", "a_b_2.pst", "A_b_3.pst", "anna@example.org.pst"));
  // Checks that the number went to the right mailbox and not merely that a file of this name
  // exists.
  EXPECT_EQ(*sys::ReadFile(p.sources[2]), FakeExchange::PstOf("a:b"));
  EXPECT_THAT(sys::ReadFile(log).value_or(""),
              ::testing::ContainsRegex("=== Exchange \"a:b\" — Export nach a_b_2.pst \\([0-9-]{10} [0-9:]{8}\\) ===\n"
                                       "Postfach \"a:b\" exportiert.\n"));
  p.cleanup();
  EXPECT_FALSE(sys::PathExists(staging));
}

TEST_F(HvexTest, ExchangeListsEveryMailboxWhenNoneIsChosen) {
  // The second mailbox has no primary address, so it is exported under its display name, and the
  // blank in "Raum 1" becomes an underscore in the file name.
  ex_.mailboxes = {{.DisplayName = "Anna", .PrimarySmtp = "anna@example.org", .Database = "DB1"},
                   {.DisplayName = "Raum 1", .PrimarySmtp = "", .Database = "DB1"}};
  Engine& e = Start();
  PreparedSources p = e.prepareExchangeSources(kBg, "", ExchangeItem({}, vault_.ID));
  ASSERT_FALSE(p.err) << p.err->message();
  EXPECT_THAT(ex_.Calls(), ElementsAre("ListMailboxes", "ExportMailbox anna@example.org anna@example.org.pst",
                                       "ExportMailbox Raum 1 Raum_1.pst"));
  p.cleanup();
}

// Every failure of the export step: its text, no folder left, and a bad
// identity stops the step before any call reaches the server.
TEST_F(HvexTest, ExchangeStagingFailures) {
  struct Case {
    const char* name;
    std::vector<std::string> boxes;
    // Prepares the fake for the case. A null script has a second meaning further down: the item
    // loses its Exchange block.
    std::function<void(FakeExchange&)> script;
    std::string text;
    // The number of platform calls expected. It shows where the step stopped: 2 when the second
    // export failed and the third was not tried, 1 for the listing alone, 0 when the item was
    // refused beforehand.
    size_t calls;
  };
  const Case cases[] = {
      {"export fails at the second", {"anna", "bob", "carl"},
       [](FakeExchange& f) { f.fail_export.insert_or_assign("bob", Error("MRS-Fehler")); },
       "Postfach \"bob\" exportieren: MRS-Fehler", 2},
      {"listing fails", {}, [](FakeExchange& f) { f.fail_list = Error("kein Zugriff"); },
       "Postfächer auflisten: kein Zugriff", 1},
      {"empty listing", {}, [](FakeExchange&) {}, "keine Postfächer auf dem Exchange-Server gefunden", 1},
      {"typographic quote", {"anna", "O\u2019Brien"}, [](FakeExchange&) {},
       "Postfach \"O\u2019Brien\" exportieren: ungültiges Zeichen im Exchange-Namen \"O\u2019Brien\"", 0},
      {"listed control character", {},
       [](FakeExchange& f) { f.mailboxes = {{.PrimarySmtp = "ok@x"}, {.PrimarySmtp = "evil\n; Remove-Mailbox"}}; },
       "Postfach \"evil\\n; Remove-Mailbox\" exportieren: ungültiges Zeichen im Exchange-Namen "
       "\"evil\\n; Remove-Mailbox\"",
       1},
      {"no block", {}, nullptr, "keine Exchange-Konfiguration", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake and a new home per case make the call count start at zero and keep one case's
    // failure out of the next. The item still carries the id of the fixture's vault, which this
    // home was not given; that does no harm, as the vault is looked up after the last export.
    FakeExchange fake;
    if (c.script) c.script(fake);
    Options o;
    o.exchange = &fake;
    EngineHome home;
    Engine& e = home.Start(std::move(o));
    model::ProtectedItem item = ExchangeItem(c.boxes, vault_.ID);
    if (!c.script) item.Exchange.reset();
    PreparedSources p = e.prepareExchangeSources(kBg, "", item);
    ASSERT_TRUE(p.err);
    EXPECT_EQ(p.err->message(), c.text);
    // A failed step has already removed its own folder and hands out no clean-up; the folder check
    // below confirms it.
    EXPECT_FALSE(p.cleanup);
    EXPECT_EQ(fake.Calls().size(), c.calls);
    EXPECT_THAT(Leftovers(e.workDir()), IsEmpty());
  }
}

// Backed up into restic, restored into each file's own mailbox and into one
// chosen mailbox.
TEST_F(HvexTest, ExchangeBackupAndRestoreThroughRestic) {
  model::ProtectedItem item = ExchangeItem({"anna@example.org", "Sales: Team"}, vault_.ID);
  home_.Put(item);
  Engine& e = Start();
  JobResult backup = e.Backup(kBg, item.ID);
  ASSERT_FALSE(backup.err) << backup.err->message();
  EXPECT_THAT(Leftovers(WorkDir()), IsEmpty());

  // A target of blanks is trimmed to nothing, so the files go into the mailboxes they are named
  // after.
  auto id = e.RestoreExchange(kBg, item.ID, backup.record.SnapshotID, "   ");
  ASSERT_THAT(id, IsOk());
  model::JobRecord done = Final(*id);
  ASSERT_EQ(done.Status, "success") << done.Error;
  auto imports = ex_.Imports();
  ASSERT_EQ(imports.size(), 2u);
  std::map<std::string, FakeExchange::Imported> by;
  for (const auto& im : imports) by[im.mailbox] = im;
  EXPECT_EQ(by["anna@example.org"].content, FakeExchange::PstOf("anna@example.org"));
  EXPECT_EQ(by["anna@example.org"].folder, "Corvid-Restore");
  // The mailbox is the file name without .pst, and that name went through the replacements at
  // export. The data of "Sales: Team" is therefore imported as Sales__Team.
  EXPECT_EQ(by["Sales__Team"].content, FakeExchange::PstOf("Sales: Team"));
  EXPECT_THAT(Log(done), HasSubstr("Importiere Sales__Team.pst → Postfach \"Sales__Team\" (Ordner Corvid-Restore) …\n"
                                   "Sales__Team.pst importiert.\n"));
  EXPECT_THAT(Log(done), HasSubstr("2 Postfach-PST(s) wiederhergestellt.\n"));

  id = e.RestoreExchange(kBg, item.ID, backup.record.SnapshotID, " chef@example.org ");
  ASSERT_THAT(id, IsOk());
  ASSERT_EQ(Final(*id).Status, "success");
  imports = ex_.Imports();
  // The fake still holds the two imports of the first restore, so the new ones are at positions 2
  // and 3. Both go to the chosen mailbox, trimmed of its blanks.
  ASSERT_EQ(imports.size(), 4u);
  EXPECT_EQ(imports[2].mailbox, "chef@example.org");
  EXPECT_EQ(imports[3].mailbox, "chef@example.org");
  EXPECT_THAT(Leftovers(WorkDir()), IsEmpty());

  EXPECT_THAT(e.RestoreExchange(kBg, item.ID, backup.record.SnapshotID, "chef\u201Aoffice"),
              testkit::ErrorMessageIs("ungültiges Zeichen im Exchange-Namen \"chef\u201Aoffice\""));
  // Two rows for the two restores that ran. The refused request in between added none, because the
  // name is checked while planning.
  EXPECT_EQ(home_.hist().List(history::Filter{.Type = "restore"})->size(), 2u);
}

// On a backup-server vault the export folder is the one source; the
// restore finds the files in its archive, and refuses another item's
// snapshot before reading anything.
TEST_F(HvexTest, ExchangeBackupAndRestoreThroughTheBackupServer) {
  model::Vault pbs = testkit::SharedPbsVault([this](const std::string& s) { return home_.Seal(s); });
  home_.Put(pbs);
  model::ProtectedItem item = ExchangeItem({"anna@example.org", "bob"}, pbs.ID);
  item.Name = "Exchange PBS";
  home_.Put(item);
  Engine& e = Start();
  JobResult backup = e.Backup(kBg, item.ID);
  ASSERT_FALSE(backup.err) << backup.err->message();
  // The id consists of a type, the item's backup id and a last part, separated by slashes. The
  // refusal below builds on this form.
  EXPECT_THAT(backup.record.SnapshotID, StartsWith("host/" + pbsBackupID(item) + "/"));
  EXPECT_THAT(Leftovers(WorkDir()), IsEmpty());

  auto id = e.RestoreExchange(kBg, item.ID, backup.record.SnapshotID, "");
  ASSERT_THAT(id, IsOk());
  model::JobRecord done = Final(*id);
  ASSERT_EQ(done.Status, "success") << done.Error;
  std::map<std::string, std::string> got;
  for (const auto& im : ex_.Imports()) got[im.mailbox] = im.content;
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"anna@example.org", FakeExchange::PstOf("anna@example.org")},
                                                     {"bob", FakeExchange::PstOf("bob")}}));

  // The invented id takes the last part of the real one and adds "-x" to the backup id. It still
  // begins with the item's own backup id, so a comparison by prefix would accept it; the ids have
  // to be compared whole.
  const std::string foreign = "host/" + pbsBackupID(item) + "-x/" + backup.record.SnapshotID.substr(
                                  backup.record.SnapshotID.rfind('/') + 1);
  id = e.RestoreExchange(kBg, item.ID, foreign, "");
  ASSERT_THAT(id, IsOk());
  done = Final(*id);
  EXPECT_EQ(done.Error, "Snapshot \"" + foreign + "\" gehört nicht zur Sicherung \"Exchange PBS\"");
  // Still the two imports of the first restore, so the refused one imported nothing.
  EXPECT_EQ(ex_.Imports().size(), 2u);
  EXPECT_THAT(Leftovers(WorkDir()), IsEmpty());
}

// Refused before any row is written: an item of another kind, and a target
// mailbox with a typographic or full-width quote or a control character.
TEST_F(HvexTest, ExchangeRestoreRefusals) {
  model::ProtectedItem item = ExchangeItem({"anna"}, vault_.ID);
  model::ProtectedItem files = EngineHome::FilesItem("Dateien", {home_.Join("x")}, vault_.ID);
  home_.Put(item);
  home_.Put(files);
  Engine& e = Start();
  const struct {
    const char* name;
    const model::ProtectedItem* item;
    std::string target;
    std::string text;
  } cases[] = {
      {"files item", &files, "", "das ist keine Exchange-Sicherung"},
      {"left quote", &item, "O\u2018Brien", "ungültiges Zeichen im Exchange-Namen \"O\u2018Brien\""},
      {"reversed quote", &item, "O\u201BBrien", "ungültiges Zeichen im Exchange-Namen \"O\u201BBrien\""},
      {"full-width apostrophe", &item, "O\uFF07Brien", "ungültiges Zeichen im Exchange-Namen \"O\uFF07Brien\""},
      {"control character", &item, "anna\x01", "ungültiges Zeichen im Exchange-Namen \"anna\\x01\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The snapshot id is made up and need not exist, because the refusal comes while planning,
    // before a vault is asked for it.
    EXPECT_THAT(e.RestoreExchange(kBg, c.item->ID, "0123456789abcdef", c.target), testkit::ErrorMessageIs(c.text));
  }
  EXPECT_EQ(home_.hist().List(history::Filter{.Type = "restore"})->size(), 0u);
  // Neither platform nor history has seen these requests.
  EXPECT_THAT(ex_.Calls(), IsEmpty());
}

// A PST file name from the snapshot is an identity too: a refused one
// stops the restore before any import; an archive stored as .PST counts.
TEST_F(HvexTest, ExchangeRestoreChecksNamesFromTheSnapshot) {
  model::ProtectedItem item = ExchangeItem({"x"}, vault_.ID);
  home_.Put(item);
  const std::string src = home_.Join("planted");
  ASSERT_TRUE(sys::MkdirAll(src, 0755));
  ASSERT_TRUE(sys::WriteFile(src + "/Archive.PST", "pst"));
  ASSERT_TRUE(sys::WriteFile(src + "/O\u2019Brien.pst", "pst"));
  // A link with a matching extension but a target outside the tree. The walk over the extracted
  // files must not report it, or a file of the host would be offered for import.
  ASSERT_EQ(::symlink("/etc/passwd", (src + "/link.pst").c_str()), 0);
  const testkit::SharedRepo& shared = testkit::TheSharedRepo();
  auto client = restic::NewClient("", shared.root + "/cache");
  ASSERT_TRUE(client);
  restic::BackupResult made = client->Backup(kBg, testkit::SharedResticRepo(shared),
                                             restic::BackupRequest{.Paths = {src}, .Tags = {itemTag(item.ID)}});
  ASSERT_FALSE(made.err) << made.err->message();
  Engine& e = Start();

  auto id = e.RestoreExchange(kBg, item.ID, made.summary->SnapshotID, "");
  ASSERT_THAT(id, IsOk());
  model::JobRecord done = Final(*id);
  // Archive.PST carries a valid name and is still not imported: the names are checked in a loop of
  // their own before the first import, so a bad one cannot leave half of the files imported.
  EXPECT_EQ(done.Error, "Import von O\u2019Brien.pst in \"O\u2019Brien\": ungültiges Zeichen im Exchange-Namen "
                        "\"O\u2019Brien\"");
  EXPECT_THAT(ex_.Imports(), IsEmpty());

  // With a chosen mailbox the file names no longer serve as identities, so the snapshot that was
  // just refused can be restored.
  id = e.RestoreExchange(kBg, item.ID, made.summary->SnapshotID, "postfach");
  ASSERT_THAT(id, IsOk());
  ASSERT_EQ(Final(*id).Status, "success");
  std::vector<std::string> files;
  for (const auto& im : ex_.Imports()) files.push_back(im.file);
  EXPECT_THAT(files, ElementsAre("Archive.PST", "O\u2019Brien.pst"));  // the link is no file
}

// Folders of these kinds that a killed process left are swept at start;
// a live one (its lock held) stays.
TEST(HvexLeftovers, SweptAtStart) {
  // Uses a home of its own instead of the fixture because the folders must be in place before the
  // engine starts.
  EngineHome home;
  const std::string work = sys::DirName(home.paths().ResticCache);
  ASSERT_TRUE(sys::MkdirAll(work, 0700));
  for (std::string_view p : {kHyperVStagingPrefix, kExchangeStagingPrefix, kHyperVRestorePrefix,
                             kExchangeRestorePrefix}) {
    // The inner folder makes these trees non-empty, so the sweep has to remove them recursively.
    ASSERT_TRUE(sys::MkdirAll(work + "/" + std::string(p) + "4711/sub", 0700));
  }
  // Made through StagingDir, which gives this folder the lock that the plain ones lack. The object
  // stays in scope to the end of the test, so the lock is held during the sweep.
  auto live = StagingDir::Create(work, kHyperVStagingPrefix);
  ASSERT_THAT(live, IsOk());
  Engine& e = home.Start();
  // Two entries remain, the folder and its lock file, since the name of the lock file begins with
  // the same prefix.
  EXPECT_THAT(Leftovers(e.workDir()),
              ElementsAre(sys::BaseName(live->path()), sys::BaseName(live->path()) + ".lock"));
}

// ---------- this build's platforms ----------

TEST_F(HvexTest, LinuxPlatformsEndTheJobsWithTheirFixedTexts) {
  AddVM("web01", "web01", {"a.vhdx"});
  model::ProtectedItem hv = HyperVItem({"web01"}, vault_.ID);
  model::ProtectedItem ex = ExchangeItem({"anna"}, vault_.ID);
  model::ProtectedItem all = ExchangeItem({}, vault_.ID);
  for (const auto& it : {hv, ex, all}) home_.Put(it);
  Engine& e = Start(/*fakes=*/false);

  // The prefix shows which step made the first platform call: reading the VM, exporting the chosen
  // mailbox, or listing when none was chosen.
  const std::pair<const model::ProtectedItem*, std::string> backups[] = {
      {&hv, "VM \"web01\" lesen: " + kNoHyperV},
      {&ex, "Postfach \"anna\" exportieren: " + kNoExchange},
      {&all, "Postfächer auflisten: " + kNoExchange},
  };
  for (const auto& [item, text] : backups) {
    JobResult r = e.Backup(kBg, item->ID);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(home_.Row(r.record.ID)->Status, "error");
    EXPECT_EQ(home_.Row(r.record.ID)->Error, text);
  }
  // A refusal by the platform leaves by the same path as other staging failures, so no work folder
  // may remain.
  EXPECT_THAT(Leftovers(WorkDir()), IsEmpty());
}

// A restore reads its snapshot back and walks it on any host; this build's
// platforms end it only at their first call (building a VM, importing a
// PST file), so a snapshot without VMs or PST files says so here too.
TEST_F(HvexTest, RestoresRunUntilTheFirstPlatformCall) {
  const std::vector<std::string> disks = AddVM("web01", "web01", {"a.vhdx"});
  model::ProtectedItem hv = HyperVItem({"web01"}, vault_.ID);
  model::ProtectedItem ex = ExchangeItem({"anna"}, vault_.ID);
  for (const auto& it : {hv, ex}) home_.Put(it);
  const std::string with = home_.Join("snap-with"), without = home_.Join("snap-without");
  for (const auto& d : {with, without}) ASSERT_TRUE(sys::MkdirAll(d, 0755));
  // The fake is not given to the engine here; it merely serves as the place where AddVM left the
  // configuration. The same folder also holds a PST file, and each kind has to pick out its own
  // files.
  ASSERT_TRUE(sys::WriteFile(with + "/vm-web01.json", EncodeJsonIndent(hv_.vms["web01"])));
  ASSERT_TRUE(sys::WriteFile(with + "/anna.pst", "pst"));
  ASSERT_TRUE(sys::WriteFile(without + "/notes.txt", "neither a VM nor a mailbox"));
  Engine& e = Start(/*fakes=*/false);

  const struct {
    const char* name;
    const model::ProtectedItem* item;
    std::vector<std::string> paths;
    std::string text;
  } cases[] = {
      {"hyper-v, no settings file", &hv, {without}, "keine Hyper-V-VM im Snapshot gefunden (vm-*.json)"},
      {"hyper-v, a VM with its disk", &hv, {with, sys::DirName(disks[0])},
       "VM \"web01\" wiederherstellen: " + kNoHyperV},
      {"exchange, no PST file", &ex, {without}, "keine PST-Datei im Snapshot gefunden (*.pst)"},
      {"exchange, one PST file", &ex, {with}, "Import von anna.pst in \"anna\": " + kNoExchange},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The snapshot carries the item's tag, so it passes the owner check and the job gets as far as
    // walking the files.
    const std::string snap = SnapshotOf(*c.item, c.paths);
    // The case name makes a target of its own for each pass; an Exchange case does not use it, as
    // its last argument is a mailbox.
    const std::string target = home_.Join(std::string("vms ") + c.name);
    auto id = c.item == &hv ? e.RestoreHyperV(kBg, c.item->ID, snap, target)
                            : e.RestoreExchange(kBg, c.item->ID, snap, "");
    ASSERT_THAT(id, IsOk());
    model::JobRecord done = Final(*id);
    EXPECT_EQ(done.Status, "error");
    EXPECT_EQ(done.Error, c.text);
    // This line in the log proves that the job reached the extraction and was not refused at the
    // start because of the platform.
    EXPECT_THAT(Log(done), HasSubstr("Snapshot wird extrahiert … ===\n"));
    EXPECT_THAT(Leftovers(WorkDir()), IsEmpty());
  }
}

}  // namespace
}  // namespace corvid::engine
