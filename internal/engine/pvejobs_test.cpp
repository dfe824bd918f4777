// The Proxmox VE jobs against fake Proxmox tools (fake-cmd playing pvesh,
// vzdump, qmrestore and pct with their real argument lists and output) and
// the real restic on the shared repository.
#include "engine/pvejobs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/strings.h"
#include "testing/background.h"
#include "testing/enginekit/enginekit.h"
#include "testing/env.h"
#include "testing/fakecmd/fakecmd.h"

namespace corvid::engine {
namespace {

using testkit::EngineHome;
using testkit::FakeCmdBytes;
using testkit::FakeCmdRule;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Args = std::vector<std::string>;
using namespace std::chrono_literals;

using testkit::kBg;

// pvesh's cluster resource list: a VM, a container, a template, a storage.
const char* kResources = R"([
  {"id":"qemu/100","vmid":100,"name":"web","type":"qemu","status":"running","node":"pve1","maxdisk":34359738368,"template":0},
  {"id":"lxc/101","vmid":101,"name":"dns","type":"lxc","status":"running","node":"pve1","maxdisk":8589934592},
  {"id":"qemu/9000","vmid":9000,"name":"tpl","type":"qemu","status":"stopped","node":"pve1","template":1},
  {"id":"storage/pve1/local","storage":"local","type":"storage","node":"pve1","status":"available"}
])";

// What vzdump --stdout writes for one guest in these tests.
constexpr int64_t kGuestBytes = (3 << 20) + 4321;
// Gives each guest its own byte stream, e.g. 701 for guest 100 and 708 for 101, so a restore that
// hands over another guest's archive shows up as a content mismatch. The restore checks compute
// the expected bytes from the same formula.
uint64_t SeedOf(int64_t vmid) { return static_cast<uint64_t>(vmid) * 7 + 1; }

// Lists the whole argument list of a streamed vzdump run, e.g. "100 --stdout --mode snapshot
// --compress 0". A change in the flags or their order in the engine therefore needs a change here
// too. The stderr lines are looked for in the job log by the vault backup test.
FakeCmdRule StreamRule(int64_t vmid, std::string mode = "snapshot") {
  return {.Args = Args{std::to_string(vmid), "--stdout", "--mode", mode, "--compress", "0"},
          .StdoutBytes = kGuestBytes,
          .Seed = SeedOf(vmid),
          .Stderr = Sprintf("INFO: starting new backup job: vzdump %d --stdout\nINFO: Finished Backup of VM %d\n",
                            vmid, vmid)};
}

// Empty strings are meaningful: an empty mode reaches vzdump as "snapshot", and an empty compress
// leaves the --compress option out, as the argument lists in the storage test show.
model::PVECfg Cfg(std::string storage, std::string mode, std::string compress) {
  model::PVECfg c;
  c.Storage = std::move(storage);
  c.Mode = std::move(mode);
  c.Compress = std::move(compress);
  return c;
}

// Compares whole tags, so "pve-100" is not satisfied by "pve-1000".
bool HasTagExactly(const restic::Snapshot& s, const std::string& tag) {
  return std::find(s.Tags.begin(), s.Tags.end(), tag) != s.Tags.end();
}

// Members are destroyed in reverse order: the environment overrides first, then the fake tools,
// then the home whose folder holds them. Keep home_ declared first.
class PVEJobsTest : public ::testing::Test {
 protected:
  // Puts the fake tools and the search path in place before any test calls home_.Start(). Tests
  // then add their vzdump, qmrestore and pct rules on top of the pvesh rule set here.
  void SetUp() override {
    auto f = testkit::FakeCmd::Create(home_.Join("fake"));
    ASSERT_TRUE(f) << f.error().message();
    fake_.emplace(std::move(*f));
    // The fakes first; restic comes from the rest of the search path.
    path_.emplace("PATH", fake_->bin_dir() + ":" + sys::Getenv("PATH").value_or("/usr/bin:/bin"));
    dir_.emplace("FAKECMD_DIR", fake_->dir());
    // The engine learns guest types from this answer: 100 is a qemu guest, 101 an lxc one. Guest
    // 102 is absent on purpose of the "guest" fallback checked below.
    Rules("pvesh", {{.ArgsPrefix = {"get", "/cluster/resources"}, .Stdout = kResources}});
    vault_ = home_.SharedVault();
    home_.Put(vault_);
  }

  // A failed ASSERT in here leaves only this helper; the calling test is marked failed but runs
  // on.
  void Rules(std::string_view tool, const std::vector<FakeCmdRule>& rules) {
    ASSERT_TRUE(fake_->SetRules(tool, rules));
  }

  // Builds an item with a fresh random ID. The vault decides the form of the job: with one the
  // guests are streamed into it, without one VaultID stays nil and cfg.Storage is the target. Any
  // VMIDs already in cfg are replaced. The item is not stored until the test calls home_.Put.
  model::ProtectedItem Item(std::vector<int64_t> vmids, bool with_vault, model::PVECfg cfg = {}) {
    model::ProtectedItem it;
    it.ID = Uuid::NewRandom();
    it.Name = "Gäste";
    it.Enabled = true;
    it.BackupType = "pve";
    cfg.VMIDs = std::move(vmids);
    it.PVE = cfg;
    if (with_vault) it.VaultID = vault_.ID;
    return it;
  }

  // The repository is shared, so the item tag is what separates this test's snapshots from others;
  // it works because Item() draws a new ID each time.
  std::vector<restic::Snapshot> SnapshotsOf(const model::ProtectedItem& it) {
    return testkit::SharedSnapshots("item:" + it.ID.String());
  }

  // A log that cannot be read gives "", which then fails the text checks instead of stopping the
  // test.
  std::string LogOf(const model::JobRecord& rec) { return sys::ReadFile(rec.LogFile).value_or(""); }

  EngineHome home_;
  model::Vault vault_;
  std::optional<testkit::FakeCmd> fake_;
  std::optional<testkit::ScopedEnv> path_, dir_;
};

TEST(PVENames, PruneSpecFileNamesAndTags) {
  // Counts of 0 and below are left out alike, so -1 never reaches vzdump. The last row fills
  // model::Retention by position and so also depends on its fields being declared in the order
  // last, hourly, daily, weekly, monthly, yearly.
  struct Case {
    model::Retention keep;
    std::string want;
  } cases[] = {
      {{.KeepLast = 2, .KeepWeekly = 4}, "keep-last=2,keep-weekly=4"},
      {{.KeepLast = 3, .KeepDaily = 7}, "keep-last=3,keep-daily=7"},
      {{}, ""},
      {{.KeepLast = -1, .KeepHourly = 0, .KeepYearly = 1}, "keep-yearly=1"},
      {{1, 2, 3, 4, 5, 6}, "keep-last=1,keep-hourly=2,keep-daily=3,keep-weekly=4,keep-monthly=5,keep-yearly=6"},
  };
  for (const auto& c : cases) EXPECT_EQ(pvejobs::pvePruneSpec(c.keep), c.want);
  EXPECT_EQ(pvejobs::pveGuestFileName("qemu", 100), "vzdump-qemu-100.vma");
  EXPECT_EQ(pvejobs::pveGuestFileName("lxc", 101), "vzdump-lxc-101.tar");
  EXPECT_EQ(pvejobs::pveGuestFileName("", 102), "vzdump-guest-102.vma");
  const Uuid id = *Uuid::Parse("0f6c4f0e-1111-4222-8333-444455556666");
  EXPECT_THAT(pvejobs::pveGuestTags(id, 101),
              ElementsAre("item:0f6c4f0e-1111-4222-8333-444455556666", "_pve", "pve-101"));
}

// The storage form: one vzdump run covers all guests of the item, and its exit status alone
// decides between "success" and "error". Each row of the table is stored as an item of its own and
// run directly through Backup.
TEST_F(PVEJobsTest, BackupIntoAStorageRunsVzdumpWithTheExactArguments) {
  // The rule for the storage "broken" has to stand before the one without conditions, which
  // answers every other call.
  Rules("vzdump", {{.ArgsContain = {"--storage", "broken"}, .Stderr = "ERROR: Backup of VM 101 failed - no space\n",
                    .Exit = 255},
                   {.Stdout = "INFO: starting new backup job\n", .Stderr = "INFO: Backup job finished successfully\n"}});
  auto& e = home_.Start();
  struct Case {
    model::PVECfg cfg;
    model::Retention keep;
    Args want;
    std::string status, error;
  } cases[] = {
      {Cfg("nas", "", "zstd"),
       {.KeepLast = 2, .KeepWeekly = 4},
       {"101", "103", "105", "--storage", "nas", "--mode", "snapshot", "--compress", "zstd", "--prune-backups",
        "keep-last=2,keep-weekly=4"},
       "success", ""},
      {Cfg("local", "stop", ""), {}, {"101", "103", "105", "--storage", "local", "--mode", "stop"},
       "success", ""},
      {Cfg("broken", "", ""), {}, {"101", "103", "105", "--storage", "broken", "--mode", "snapshot"}, "error",
       "exit status 255"},
  };
  // The mask can only be read by setting it, so the second call puts the old value back at once.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  for (const auto& c : cases) {
    // Without this the calls of earlier rows would still be recorded and the single-call check
    // below would fail.
    ASSERT_TRUE(fake_->ClearCalls());
    // The guests are given out of order; the expected arguments and the progress text have them
    // ascending.
    auto it = Item({105, 101, 103}, false, c.cfg);
    it.Retention = c.keep;
    home_.Put(it);
    JobResult res = e.Backup(kBg, it.ID);
    EXPECT_EQ(res.record.Status, c.status);
    EXPECT_EQ(res.record.Error, c.error);
    // The storage form involves no vault, so the record names none.
    EXPECT_EQ(res.record.VaultID, "");
    // One element means exactly one vzdump run for the three guests, not one per guest.
    EXPECT_THAT(fake_->CallArgs("vzdump"), ElementsAre(c.want));
    auto row = home_.Row(res.record.ID);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Status, c.status);
    // The log is vzdump's own, made afresh with 0666 under the mask.
    const std::string log = LogOf(res.record);
    EXPECT_THAT(log, ::testing::StartsWith("vzdump " + base::Join(c.want, " ") + "\n\n"));
    EXPECT_THAT(log, HasSubstr(c.status == "success" ? "Backup job finished" : "no space"));
    // With the usual mask of 022 this comes to 0644.
    EXPECT_EQ(testkit::ModeOf(res.record.LogFile), 0666u & ~mask);
    // The first progress names the guests in order.
    bool seen = home_.bus->WaitFor([&](const auto& ev) {
      // Events marked done are passed over: the guest list belongs to a running job's progress.
      return !ev.done && ev.progress.JobID == res.record.ID &&
             ev.progress.CurrentFiles == std::vector<std::string>{"vzdump: 101, 103, 105"};
    }, 1s);
    EXPECT_TRUE(seen);
  }

  // Through the queue the queued row runs and ends the same way.
  auto it = Item({7}, false, Cfg("local", "", ""));
  home_.Put(it);
  // SubmitBackup returns the queued row's id without the result, so the outcome is read from the
  // final event and then from the stored row.
  auto id = e.SubmitBackup(it.ID);
  ASSERT_TRUE(id);
  auto fin = home_.bus->WaitFinal(*id);
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->Status, "success");
  EXPECT_EQ(home_.Row(*id)->Status, "success");
}

// Two kinds of refusal: without guests or without a Proxmox VE host there is an error and no row,
// while a wrong vault type, mode or compression ends a recorded job with status "error".
TEST_F(PVEJobsTest, BackupRefusals) {
  // vzdump would succeed if it were called, so the refusals must come from the engine's own
  // checks.
  Rules("vzdump", {{.Exit = 0}});
  auto& e = home_.Start();
  // No guests, no Proxmox VE host: refused before any row.
  auto none = Item({}, false, Cfg("local", "", ""));
  home_.Put(none);
  JobResult r1 = e.Backup(kBg, none.ID);
  ASSERT_TRUE(r1.err);
  EXPECT_EQ(r1.err->message(), "PVE-Sicherung ohne Gäste");
  // An empty ID shows that no job row was made.
  EXPECT_EQ(r1.record.ID, "");

  auto guests = Item({100}, false, Cfg("local", "", ""));
  home_.Put(guests);
  // Taking pvesh out of the search path is enough for the engine to see no Proxmox VE host. It is
  // put back below because the remaining cases must get past that check.
  ASSERT_TRUE(fake_->Uninstall("pvesh"));
  JobResult r2 = e.Backup(kBg, guests.ID);
  ASSERT_TRUE(r2.err);
  EXPECT_EQ(r2.err->message(), "dieser Client läuft nicht auf einem Proxmox-Host");
  ASSERT_TRUE(fake_->Install("pvesh"));

  // A backup-server vault is no target for guest streams.
  model::Vault pbs;
  pbs.ID = Uuid::NewRandom();
  pbs.Name = "pbs";
  pbs.Type = "pbs";
  home_.Put(pbs);
  auto on_pbs = Item({100}, true);
  // Item() has filled in the shared restic vault; this swaps in the backup-server one.
  on_pbs.VaultID = pbs.ID;
  home_.Put(on_pbs);
  JobResult r3 = e.Backup(kBg, on_pbs.ID);
  EXPECT_EQ(r3.record.Status, "error");
  EXPECT_EQ(r3.record.Error,
            "PVE→Corvid-Vault unterstützt derzeit nur restic-Ziele (SMB/lokal/USB); für PBS bitte ein "
            "PVE-PBS-Storage direkt nutzen");

  // A mode outside vzdump's set never reaches it, in either form.
  auto odd = Item({100}, true, Cfg("", "stop --dumpdir=/", ""));
  home_.Put(odd);
  // The vault form checks the mode guest by guest, hence the "Gast 100: " in front of the message.
  // The value has the shape of a valid mode with a second option attached, which a check of the
  // beginning alone would let through.
  JobResult r4 = e.Backup(kBg, odd.ID);
  EXPECT_EQ(r4.record.Status, "error");
  EXPECT_EQ(r4.record.Error,
            "Gast 100: ungültiger vzdump-Modus \"stop --dumpdir=/\" (erlaubt: snapshot, suspend, stop)");
  auto odd_store = Item({100}, false, Cfg("local", "", "zstd --pigz"));
  home_.Put(odd_store);
  JobResult r5 = e.Backup(kBg, odd_store.ID);
  EXPECT_EQ(r5.record.Status, "error");
  EXPECT_THAT(r5.record.Error, HasSubstr("ungültige vzdump-Kompression"));
  // The calls are not cleared anywhere in this test, so this covers all five jobs at once.
  EXPECT_TRUE(fake_->Calls("vzdump").empty());
}

// A round trip: three guests are streamed into the vault, then each snapshot is restored through
// the tool its archive name calls for. The second half depends on the snapshots made by the first.
TEST_F(PVEJobsTest, VaultBackupStoresOneSnapshotPerGuestAndRestoresByGuestType) {
  Rules("vzdump", {StreamRule(100), StreamRule(101), StreamRule(102)});
  auto& e = home_.Start();
  auto it = Item({102, 101, 100}, true);
  home_.Put(it);
  JobResult res = e.Backup(kBg, it.ID);
  ASSERT_FALSE(res.err) << res.err->message();
  EXPECT_EQ(res.record.Status, "success");
  EXPECT_EQ(res.record.VaultID, vault_.ID.String());

  // One snapshot per guest, with the item tag, "_pve" and the guest's tag;
  // a guest the host does not list is stored as "guest".
  auto snaps = SnapshotsOf(it);
  ASSERT_EQ(snaps.size(), 3u);
  // Each snapshot holds exactly one path, so the path can serve as key and the order in which
  // restic lists them does not matter.
  std::map<std::string, restic::Snapshot> by_path;
  for (const auto& s : snaps) {
    ASSERT_EQ(s.Paths.size(), 1u);
    by_path[s.Paths[0]] = s;
    EXPECT_EQ(s.Tags.size(), 3u);
    EXPECT_TRUE(HasTagExactly(s, "item:" + it.ID.String()));
    EXPECT_TRUE(HasTagExactly(s, "_pve"));
  }
  // The counts are asserted first because operator[] would quietly add an empty snapshot for a
  // path that is missing.
  ASSERT_EQ(by_path.count("/vzdump-qemu-100.vma"), 1u);
  ASSERT_EQ(by_path.count("/vzdump-lxc-101.tar"), 1u);
  ASSERT_EQ(by_path.count("/vzdump-guest-102.vma"), 1u);
  EXPECT_TRUE(HasTagExactly(by_path["/vzdump-qemu-100.vma"], "pve-100"));
  EXPECT_TRUE(HasTagExactly(by_path["/vzdump-lxc-101.tar"], "pve-101"));
  // All bytes of the stream arrived: 3 MiB plus 4321 is 3150049.
  EXPECT_EQ(by_path["/vzdump-lxc-101.tar"].Summary->TotalBytesProcessed, static_cast<uint64_t>(kGuestBytes));

  // Guests in ascending order, with their share of the job.
  std::vector<std::pair<double, std::string>> steps;
  // Collects this job's progress in the order it was sent. The shares are compared exactly: with
  // three guests they are 0, 1/3 and 2/3, the part finished before the guest begins.
  for (const auto& ev : home_.bus->events()) {
    if (!ev.done && ev.progress.JobID == res.record.ID && !ev.progress.CurrentFiles.empty()) {
      steps.emplace_back(ev.progress.PercentDone, ev.progress.CurrentFiles[0]);
    }
  }
  const std::string v = vault_.Name;
  EXPECT_THAT(steps, ElementsAre(std::pair<double, std::string>(0, "vzdump: 100, 101, 102"),
                                 std::pair<double, std::string>(0, "Gast 100 (qemu) → " + v + " [1/3]"),
                                 std::pair<double, std::string>(1.0 / 3, "Gast 101 (lxc) → " + v + " [2/3]"),
                                 std::pair<double, std::string>(2.0 / 3, "Gast 102 (guest) → " + v + " [3/3]")));
  const std::string log = LogOf(res.record);
  EXPECT_THAT(log, HasSubstr("=== PVE-Sicherung \"Gäste\" → Vault \"" + v + "\" (Modus snapshot) ==="));
  EXPECT_THAT(log, HasSubstr("Gast 101 (lxc) → vzdump-lxc-101.tar …"));
  EXPECT_THAT(log, HasSubstr("INFO: Finished Backup of VM 101\n"));
  EXPECT_THAT(log, HasSubstr("Gast 101 fertig: Snapshot " + by_path["/vzdump-lxc-101.tar"].ID.substr(0, 8)));

  // Restores: pct for the container, qmrestore for the VM, each handed a
  // new 0600 file in /var/tmp holding the guest's stream, gone afterwards.
  const std::string seen = home_.Join("seen");
  Rules("pct", {{.ArgsPrefix = {"restore"},
                 .Files = {{.Path = seen + "-pct-{arg:1}", .From = "{arg:2}"}},
                 .Stdout = "extracting archive\n"}});
  // qmrestore takes the file first and the number second. The rule for 302 comes first so that
  // this one restore fails.
  Rules("qmrestore", {{.ArgsContain = {"302"}, .Stderr = "unable to restore VM 302 - VM 302 already exists\n",
                       .Exit = 2},
                      {.Files = {{.Path = seen + "-qm-{arg:1}", .From = "{arg:0}"}}, .Stdout = "progress 100%\n"}});
  struct Case {
    std::string path;
    int64_t vmid;
    std::string storage;
    std::string tool;
    std::string status;
  } cases[] = {
      {"/vzdump-lxc-101.tar", 300, "local-lvm", "pct", "success"},
      {"/vzdump-qemu-100.vma", 301, "", "qmrestore", "success"},
      {"/vzdump-guest-102.vma", 302, "", "qmrestore", "error"},
  };
  const std::regex tmp_name(R"(/var/tmp/corvid-pve-restore-[0-9]+\.(tar|vma))");
  for (const auto& c : cases) {
    ASSERT_TRUE(fake_->ClearCalls());
    const restic::Snapshot& s = by_path[c.path];
    // A snapshot may be named by its short or its full ID; the container case uses the short one,
    // the others the full one.
    auto id = e.RestorePVEFromVault(kBg, it.ID, c.tool == "pct" ? s.ShortID : s.ID, c.vmid, c.storage);
    ASSERT_TRUE(id) << id.error().message();
    auto fin = home_.bus->WaitFinal(*id);
    ASSERT_TRUE(fin);
    EXPECT_EQ(fin->Status, c.status) << fin->Error;
    EXPECT_EQ(fin->Type, "pve");
    auto calls = fake_->Calls(c.tool);
    ASSERT_EQ(calls.size(), 1u);
    const Args& a = calls[0].Args;
    const std::string tmp = c.tool == "pct" ? a.at(2) : a.at(0);
    EXPECT_TRUE(std::regex_match(tmp, tmp_name)) << tmp;
    // Looking right after the final event is no race: restoreTask removes the file as it returns,
    // and only then is the job finished. The failed restore of 302 is held to the same rule.
    EXPECT_EQ(::access(tmp.c_str(), F_OK), -1) << tmp << " left behind";
    if (c.tool == "pct") {
      EXPECT_THAT(a, ElementsAre("restore", "300", tmp, "--storage", "local-lvm"));
      EXPECT_THAT(tmp, ::testing::EndsWith(".tar"));
    } else {
      // An empty storage adds no --storage option at all.
      EXPECT_THAT(a, ElementsAre(tmp, std::to_string(c.vmid)));
      EXPECT_THAT(tmp, ::testing::EndsWith(".vma"));
    }
    const std::string log = sys::ReadFile(fin->LogFile).value_or("");
    if (c.status == "success") {
      // For "/vzdump-lxc-101.tar" the text after the last "-" is "101.tar", and stoll stops at the
      // dot, giving 101.
      const int64_t guest = std::stoll(c.path.substr(c.path.rfind('-') + 1));
      const std::string copy = seen + (c.tool == "pct" ? "-pct-" : "-qm-") + std::to_string(c.vmid);
      // Compared inside EXPECT_TRUE so that a mismatch prints the short message instead of two
      // strings of 3 MiB.
      EXPECT_TRUE(sys::ReadFile(copy).value_or("") == FakeCmdBytes(SeedOf(guest), kGuestBytes))
          << "the tool got another archive";
      EXPECT_THAT(log, HasSubstr(Sprintf("FERTIG: Gast als VMID %d wiederhergestellt.", c.vmid)));
      EXPECT_THAT(log, HasSubstr(c.tool == "pct" ? "Archiv: /vzdump-lxc-101.tar (lxc)" : "(qemu)"));
    } else {
      // The job's error carries only the exit status; the tool's own explanation is found in the
      // log.
      EXPECT_EQ(fin->Error, "exit status 2");
      EXPECT_THAT(log, HasSubstr("VM 302 already exists"));
    }
  }

  // Refusals before any row, and a snapshot that is not the item's.
  struct Refusal {
    Uuid item;
    int64_t vmid;
    std::string storage, msg;
  } refusals[] = {
      {it.ID, 0, "", "ungültige Ziel-VMID"},
      {it.ID, 300, "-local", "ungültiger PVE-Parameter \"-local\" (darf nicht mit '-' beginnen)"},
      {it.ID, 300, "lo\ncal", "ungültiges Zeichen in \"lo\\ncal\""},
  };
  // These are turned down by RestorePVEFromVault itself, before it records a job, so the caller
  // gets the error in place of a job id. The line break in the last storage name comes back
  // escaped in the message.
  for (const auto& r : refusals) {
    auto id = e.RestorePVEFromVault(kBg, r.item, by_path["/vzdump-qemu-100.vma"].ID, r.vmid, r.storage);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message(), r.msg);
  }
  auto no_vault = Item({100}, false, Cfg("local", "", ""));
  home_.Put(no_vault);
  // The item has no vault, which is checked before anything else about the order, so the made-up
  // snapshot ID plays no part.
  auto nv = e.RestorePVEFromVault(kBg, no_vault.ID, "abc", 300, "");
  ASSERT_FALSE(nv);
  EXPECT_EQ(nv.error().message(), "kein PVE→Vault-Item");
  // An unknown snapshot is not noticed at the call: the snapshots are listed only inside the task,
  // so a job id comes back and the job then ends with the error.
  auto missing = e.RestorePVEFromVault(kBg, it.ID, "deadbeef", 300, "");
  ASSERT_TRUE(missing);
  auto fin = home_.bus->WaitFinal(*missing);
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->Status, "error");
  EXPECT_EQ(fin->Error, "Archiv im Snapshot nicht gefunden");
}

// A stream cut off midway must not be kept as a snapshot that looks complete, and the first
// failing guest ends the job.
TEST_F(PVEJobsTest, VzdumpThatFailsAfterSomeBytesLeavesNoSnapshot) {
  FakeCmdRule cut = StreamRule(104);
  // The stream is to be 8 MiB but breaks off after 2 MiB, so data has already flowed when vzdump
  // fails.
  cut.StdoutBytes = 8 << 20;
  cut.FailAfterBytes = 2 << 20;
  cut.Stderr = "ERROR: Backup of VM 104 failed - vma_queue_write: write error - Broken pipe\n";
  Rules("vzdump", {StreamRule(100), cut, StreamRule(105)});
  auto& e = home_.Start();
  auto it = Item({105, 104, 100}, true);
  home_.Put(it);
  JobResult res = e.Backup(kBg, it.ID);
  EXPECT_EQ(res.record.Status, "error");
  EXPECT_EQ(res.record.Error, "Gast 104 (vzdump): exit status 1");
  // The guest before it stays; the failing guest has no snapshot; the
  // guest after it never ran.
  auto snaps = SnapshotsOf(it);
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_TRUE(HasTagExactly(snaps[0], "pve-100"));
  // Exactly two runs, 100 and then 104: the guests are taken in ascending order although the item
  // lists 105 first.
  EXPECT_THAT(fake_->CallArgs("vzdump"), ElementsAre(StreamRule(100).Args.value(), cut.Args.value()));
  EXPECT_THAT(LogOf(res.record), HasSubstr("vma_queue_write: write error"));
}

// The opposite failure to the test before: here the reader gives up while vzdump is still writing.
// The message has to name restic, not vzdump's follow-up error from the closed pipe.
TEST_F(PVEJobsTest, ResticFailingStopsVzdumpAndReportsResticsError) {
  // vzdump would write far more than restic ever reads.
  FakeCmdRule endless = StreamRule(100);
  // 16 GiB, so the job can only end in reasonable time if vzdump is stopped rather than left to
  // finish.
  endless.StdoutBytes = int64_t{1} << 34;
  Rules("vzdump", {endless});
  const std::string wrap_dir = home_.Join("wrap");
  ASSERT_TRUE(sys::MkdirAll(wrap_dir, 0700));
  const std::string wrapper = testkit::WriteResticWrapper(wrap_dir, 1);
  home_.Settings([&](model::Settings& s) { s.ResticPath = wrapper; });
  auto& e = home_.Start();
  auto it = Item({100}, true);
  home_.Put(it);
  JobResult res = e.Backup(kBg, it.ID);
  EXPECT_EQ(res.record.Status, "error");
  EXPECT_THAT(res.record.Error, ::testing::StartsWith("Gast 100 (restic): "));
  EXPECT_THAT(res.record.Error, HasSubstr("connection reset by peer"));
  EXPECT_TRUE(SnapshotsOf(it).empty());
}

// Cancels both directions while the Proxmox tool hangs: first a backup during vzdump, then a
// restore during qmrestore. Both must end as "cancelled" with the fixed text, not with the error
// of the killed tool.
TEST_F(PVEJobsTest, CancellingGivesAbgebrochen) {
  FakeCmdRule stall = StreamRule(100);
  // vzdump delivers 1 MiB and then hangs, so the cancellation meets a stream that is partly
  // written.
  stall.StdoutBytes = 1 << 20;
  stall.Hang = true;
  Rules("vzdump", {stall});
  Rules("qmrestore", {{.Stdout = "restore vma archive\n", .Hang = true}});
  auto& e = home_.Start();
  auto it = Item({100}, true);
  home_.Put(it);
  auto id = e.SubmitBackup(it.ID);
  ASSERT_TRUE(id);
  // Waits for the guest's own step; the first progress of the job, "vzdump: 100", comes too early
  // and does not match.
  ASSERT_TRUE(home_.bus->WaitFor([&](const auto& ev) {
    return !ev.done && ev.progress.JobID == *id && !ev.progress.CurrentFiles.empty() &&
           ev.progress.CurrentFiles[0].rfind("Gast 100", 0) == 0;
  }));
  // vzdump is running (it records its call first, then writes and hangs).
  for (int i = 0; i < 3000 && fake_->Calls("vzdump").empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(fake_->Calls("vzdump").empty());
  EXPECT_TRUE(e.Cancel(*id));
  auto fin = home_.bus->WaitFinal(*id);
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->Status, "cancelled");
  EXPECT_EQ(fin->Error, "abgebrochen");
  EXPECT_TRUE(SnapshotsOf(it).empty());
  // The final event tells only that the job has ended; the engine is to be idle before the same
  // item is backed up again.
  ASSERT_TRUE(home_.WaitIdle());

  // A restore stopped while qmrestore runs: cancelled, temporary file gone.
  Rules("vzdump", {StreamRule(100)});
  // The cancelled run stored nothing, so a complete backup is needed to have a snapshot to
  // restore.
  JobResult ok = e.Backup(kBg, it.ID);
  ASSERT_EQ(ok.record.Status, "success") << ok.record.Error;
  auto snaps = SnapshotsOf(it);
  ASSERT_EQ(snaps.size(), 1u);
  auto rid = e.RestorePVEFromVault(kBg, it.ID, snaps[0].ID, 400, "");
  ASSERT_TRUE(rid);
  // Polls for at most 3000 times 10 ms, about 30 seconds. The wait matters for the outcome:
  // restoreTask sets its restoring flag just before it runs the tool, and a cancellation during
  // the dump before that would end the job as "error".
  for (int i = 0; i < 3000 && fake_->Calls("qmrestore").empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(fake_->Calls("qmrestore").empty());
  // The file name is random, so it is taken from the recorded call to be checked after the job has
  // ended.
  const std::string tmp = fake_->Calls("qmrestore")[0].Args.at(0);
  EXPECT_TRUE(e.Cancel(*rid));
  auto rfin = home_.bus->WaitFinal(*rid);
  ASSERT_TRUE(rfin);
  EXPECT_EQ(rfin->Status, "cancelled");
  EXPECT_EQ(rfin->Error, "abgebrochen");
  EXPECT_EQ(::access(tmp.c_str(), F_OK), -1) << tmp << " left behind";
}

}  // namespace
}  // namespace corvid::engine
