// Maintenance and verify jobs against real restic and the test backup
// server.
#include <algorithm>
#include <regex>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/background.h"
#include "testing/enginekit/enginekit.h"
#include "testing/enginekit/faults.h"
#include "testing/enginekit/pbs.h"
#include "testing/matchers.h"

namespace corvid::engine {
namespace {

using testkit::EngineHome;
using testkit::IsOk;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

using testkit::kBg;

// Runs upkeep jobs on vaults with a restic repository. The tests judge a job by its returned
// result, its history row, its log file and, where UseRestic has put a wrapper in place of restic,
// the commands recorded in wrap_.
class UpkeepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wrap_ = home_.Join("wrap");
    ASSERT_TRUE(sys::MkdirAll(wrap_, 0755));
  }
  // An empty fault list is useful too: the wrapper then injects no failure but still records its
  // calls for WrapperCalls and WrapperCommands.
  void UseRestic(const std::vector<testkit::ResticFault>& faults) {
    const std::string restic = testkit::WriteFaultyRestic(wrap_, faults);
    home_.Settings([&](model::Settings& s) { s.ResticPath = restic; });
  }
  // The row of the vault's only job of that type.
  model::JobRecord OnlyRow(const std::string& type) {
    // None or several rows fail the expectation, but the test goes on: it gets the first row, or
    // an empty record if there is none.
    auto rows = home_.hist().List(history::Filter{.Type = type});
    EXPECT_TRUE(rows && rows->size() == 1u);
    return rows && !rows->empty() ? rows->front() : model::JobRecord{};
  }
  std::string Log(const model::JobRecord& r) { return sys::ReadFile(r.LogFile).value_or(""); }
  // A global vault whose repository lies in a folder of its own.
  model::Vault GlobalVault(bool initialized) {
    // The random part of the folder name gives each vault an empty target, so a repository found
    // there was created by the job under test.
    model::Vault v = home_.LocalVault("Global", home_.Join("global-" + Uuid::NewRandom().String()), "globales-pw");
    EXPECT_TRUE(sys::MkdirAll(v.Local->Path, 0700));
    // The upkeep code only asks whether GlobalID is empty; any text here makes the vault a shared
    // one.
    v.GlobalID = "g-" + v.ID.String().substr(0, 8);
    v.Initialized = initialized;
    home_.Put(v);
    return v;
  }
  // Looks for the config file that restic writes at the top of a repository when it is created.
  bool RepoExists(const model::Vault& v) { return sys::PathExists(v.Local->Path + "/repos/" + v.ID.String() + "/config"); }

  EngineHome home_;
  std::string wrap_;
};

// Takes one vault through backup, maintenance and verify, then repeats the maintenance as
// append-only. The backup comes first because verify needs a snapshot to sample.
TEST_F(UpkeepTest, MaintenanceAndVerifyOfAResticVault) {
  model::Vault vault = home_.SharedVault();
  home_.Put(vault);
  UseRestic({});
  auto& e = home_.Start();
  // The newest snapshot holds one small file: the sample.
  const std::string src = home_.Join("probe");
  ASSERT_TRUE(sys::MkdirAll(src, 0755));
  // 11 characters but 12 bytes in UTF-8, as the ö takes two. The log line expected further down
  // says 12 Bytes.
  ASSERT_TRUE(sys::WriteFile(src + "/stichprobe.txt", "zwölf Bytes"));
  auto item = EngineHome::FilesItem("Probe", {src}, vault.ID);
  home_.Put(item);
  JobResult b = e.Backup(kBg, item.ID);
  ASSERT_FALSE(b.err) << b.err->message();

  ASSERT_THAT(e.Maintenance(kBg, vault.ID), IsOk());
  model::JobRecord prune = OnlyRow("prune");
  EXPECT_EQ(prune.Status, "success");
  EXPECT_EQ(prune.VaultID, vault.ID.String());
  EXPECT_TRUE(prune.ItemID.empty());
  // The end of the job is reported to the bus exactly once.
  ASSERT_EQ(home_.bus->done(prune.ID).size(), 1u);
  // The record also holds the calls of the backup, so the test searches it instead of comparing
  // the whole list.
  auto calls = testkit::WrapperCalls(wrap_);
  EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const std::string& c) { return c.find("prune") != std::string::npos; }));
  EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const std::string& c) {
    return c.find("check --read-data-subset=1/20") != std::string::npos;
  }));
  // These texts come from restic itself: its output lands in the same log as the lines of the
  // engine.
  EXPECT_THAT(Log(prune), HasSubstr("total prune:"));
  EXPECT_THAT(Log(prune), HasSubstr("\"num_errors\":0"));

  ASSERT_THAT(e.Verify(kBg, vault.ID), IsOk());
  model::JobRecord check = OnlyRow("check");
  EXPECT_EQ(check.Status, "success");
  const std::string log = Log(check);
  EXPECT_THAT(log, HasSubstr("=== Integritaetspruefung: restic check --read-data-subset=1/10 (liest ~10% der Daten "
                             "zurueck) ===\n"));
  // The short snapshot ID is the first 8 characters of the full one. The time is matched by its
  // form only, as it depends on the clock.
  EXPECT_TRUE(std::regex_search(log, std::regex("=== Stichproben-Restore aus Snapshot " + b.record.SnapshotID.substr(0, 8) +
                                                " \\(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\) ===\n")))
      << log;
  EXPECT_THAT(log, HasSubstr("Stichproben-Restore ok: \"stichprobe.txt\" - 12 Bytes vollstaendig zurueckgeholt und "
                             "Groesse bestaetigt.\n"));
  // Both logs carry the engine's lines.
  EXPECT_THAT(sys::ReadFile(fullLogPath(check.LogFile)).value_or(""), HasSubstr("Stichproben-Restore ok:"));

  // Append-only: no prune, only the check.
  vault.AppendOnly = true;
  // The engine looks the vault up by ID in the settings at the start of a job, so changing the
  // local copy alone would have no effect.
  home_.Put(vault);
  ::unlink((wrap_ + "/calls").c_str());
  ASSERT_THAT(e.Maintenance(kBg, vault.ID), IsOk());
  // There are two prune rows by now, so OnlyRow would fail; the front one belongs to the later
  // run.
  auto rows = home_.hist().List(history::Filter{.Type = "prune"});
  ASSERT_TRUE(rows && rows->size() == 2u);
  EXPECT_EQ(rows->front().Status, "success");
  EXPECT_THAT(Log(rows->front()),
              HasSubstr("Append-only-Ziel: kein Prune (Aufbewahrung serverseitig); nur Integritätsprüfung.\n"));
  // The call record was deleted before this run, so the full list can be compared, and a prune
  // would show up in it.
  EXPECT_EQ(testkit::WrapperCommands(wrap_), std::vector<std::string>{"check"});
}

// An empty folder with Initialized set looks like a target that is not mounted. Maintenance and
// verify must both fail with the missing-repository error and close their rows as errors.
TEST_F(UpkeepTest, AGlobalVaultMarkedInitializedIsNeverCreatedAfresh) {
  auto& e = home_.Start();
  model::Vault v = GlobalVault(true);
  testkit::LogCapture logs;
  auto m = e.Maintenance(kBg, v.ID);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Is(restic::ErrRepoNotExist));
  EXPECT_TRUE(logs.Has("Auto-Init unterbunden")) << logs.text();
  EXPECT_EQ(OnlyRow("prune").Status, "error");
  auto ver = e.Verify(kBg, v.ID);
  ASSERT_FALSE(ver);
  EXPECT_TRUE(ver.error().Is(restic::ErrRepoNotExist));
  EXPECT_EQ(OnlyRow("check").Status, "error");
  // Asked after both jobs, so it covers the creation branch of each.
  EXPECT_FALSE(RepoExists(v));
}

// The counterpart with Initialized unset: the first prune finds no repository, maintenance creates
// one, prunes again and goes on to the check.
TEST_F(UpkeepTest, AGlobalVaultNotYetInitializedGetsItsRepository) {
  auto& e = home_.Start();
  model::Vault v = GlobalVault(false);
  testkit::LogCapture logs;
  ASSERT_THAT(e.Maintenance(kBg, v.ID), IsOk());
  EXPECT_TRUE(logs.Has("Wartung: globales Repository fehlt — initialisiere und wiederhole")) << logs.text();
  EXPECT_TRUE(RepoExists(v));
  // Read from the settings, because v is a copy made before the job set the flag.
  EXPECT_TRUE(home_.cfg().VaultByID(v.ID)->Initialized);
  EXPECT_EQ(OnlyRow("prune").Status, "success");

  // Verify of the new, empty repository: nothing to sample.
  ASSERT_THAT(e.Verify(kBg, v.ID), IsOk());
  model::JobRecord check = OnlyRow("check");
  EXPECT_EQ(check.Status, "success");
  // A repository without snapshots passes verify: the check runs and only the sample is left out.
  EXPECT_THAT(Log(check), HasSubstr("Stichproben-Restore uebersprungen: noch kein Snapshot im Ziel.\n"));
}

// Cancels from within the wait between two attempts. That is a fixed point in the run, so the test
// needs no timing of its own.
TEST_F(UpkeepTest, ACancelledMaintenanceEndsAsError) {
  model::Vault vault = home_.SharedVault();
  home_.Put(vault);
  UseRestic({{.command = "prune", .times = -1}});  // a passing network failure: retried after a wait
  // Maintenance hands out no job ID while it runs, so the hook finds the job by its running row.
  // That row exists by then because it is opened before prune starts.
  home_.sleep.on_wait = [this] {
    auto rows = home_.hist().List(history::Filter{.Type = "prune", .Status = "running"});
    if (rows && !rows->empty()) {
      EXPECT_TRUE(home_.engine().Cancel(rows->front().ID));
    }
  };
  auto& e = home_.Start();
  auto r = e.Maintenance(kBg, vault.ID);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCancelled));
  model::JobRecord row = OnlyRow("prune");
  // A cancelled upkeep run counts as failed, so the row says error although the returned error is
  // ErrCancelled.
  EXPECT_EQ(row.Status, "error");
  EXPECT_EQ(row.Error, r.error().message());
  // One wait and one prune: the cancel ended the retries before a second attempt.
  EXPECT_EQ(home_.sleep.waits().size(), 1u);
  EXPECT_EQ(testkit::WrapperCommands(wrap_), std::vector<std::string>{"prune"});  // no check after it
}

// Runs verify against a backup server that is shared with other tests. SetUp therefore resets it
// and clears its recorded requests, so that the snapshot and request counts below start from zero.
class PbsUpkeepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Reset();
    server_.ClearRequests();
    // The vault stores its secrets sealed, so they have to be sealed by the same home whose engine
    // will open them.
    vault_ = testkit::SharedPbsVault([this](const std::string& s) { return home_.Seal(s); });
    home_.Put(vault_);
  }
  // Runs a verify job and returns its log.
  std::string VerifyLog(Result<void>* result) {
    // Verify returns no job ID and a test may run it several times, so the new row is found by
    // comparing the row IDs before and after the call.
    auto ids = [this] {
      std::set<std::string> out;
      auto rows = home_.hist().List(history::Filter{.Type = "check"});
      if (rows) {
        for (const auto& r : *rows) out.insert(r.ID);
      }
      return out;
    };
    const std::set<std::string> before = ids();
    *result = home_.engine().Verify(kBg, vault_.ID);
    for (const auto& id : ids()) {
      if (before.count(id) != 0) continue;
      auto row = home_.Row(id);
      EXPECT_EQ(row->Status, *result ? "success" : "error");
      return sys::ReadFile(row->LogFile).value_or("");
    }
    ADD_FAILURE() << "no new verify row";
    return "";
  }
  // Counts the requests that start a verify on the server, which is separate from reading an
  // archive back.
  size_t VerifyRequests() { return testkit::CountRequests(server_.Requests(), "POST", "/verify"); }

  testkit::PbsServer& server_ = *testkit::SharedPbsServer().server;
  EngineHome home_;
  model::Vault vault_;
};

// Changes the newest snapshot and the append-only setting step by step and follows which branch of
// verifyPBS each run takes.
TEST_F(PbsUpkeepTest, VerifyReadsTheNewestArchiveBack) {
  const std::string archive(300000, 'p');
  // Newer than the disk snapshot by 50 seconds, so this one is sampled although it is stored
  // first.
  testkit::StorePbsSnapshot("web", 1700000100, {{"www.pxar.didx", archive}});
  testkit::StorePbsSnapshot("disk", 1700000050, {{"drive-scsi0.img.fidx", std::string(8192, 'd')}});
  home_.Start();

  Result<void> r;
  std::string log = VerifyLog(&r);
  ASSERT_THAT(r, IsOk());
  EXPECT_TRUE(std::regex_search(
      log, std::regex("^=== Integritaetspruefung PBS-Speicherziel \"Backup-Server\" — \\d{4}-\\d\\d-\\d\\d "
                      "\\d\\d:\\d\\d:\\d\\d ===\nDatastore erreichbar, 2 Snapshot\\(s\\) lesbar.\n")))
      << log;
  // 300000 / 1024 is 292.97, printed as 293.0 KiB. The archive lies below the read-back limit and
  // is read completely.
  EXPECT_THAT(log, HasSubstr("Stichproben-Restore OK: 293.0 KiB aus Archiv \"www.pxar.didx\" (Snapshot "
                             "host/web/1700000100) zurueckgeladen und entschluesselt.\n"
                             "Hinweis: Proxmox Backup Server prueft"));
  EXPECT_THAT(log, Not(HasSubstr("PBS-Server-Verify")));
  EXPECT_EQ(VerifyRequests(), 0u);

  // Append-only vaults also start the server's own verify.
  vault_.AppendOnly = true;
  home_.Put(vault_);
  log = VerifyLog(&r);
  ASSERT_THAT(r, IsOk());
  EXPECT_THAT(log, HasSubstr("PBS-Server-Verify für den Snapshot angestoßen (läuft serverseitig).\n"));
  // The requests are not cleared between the runs; the count was 0 after the first one, so this
  // request belongs to the append-only run.
  EXPECT_EQ(VerifyRequests(), 1u);

  // The newest snapshot holds only an image: the listing is the test.
  testkit::StorePbsSnapshot("disk", 1700000200, {{"drive-scsi0.img.fidx", std::string(8192, 'e')}});
  // The vault is still append-only, but without an archive verifyPBS returns before it would ask
  // the server for a verify.
  log = VerifyLog(&r);
  ASSERT_THAT(r, IsOk());
  EXPECT_THAT(log, HasSubstr("Neuester Snapshot host/disk/1700000200 enthaelt kein pxar-Archiv (z. B. reines "
                             "Image-Backup) — Listing-Test bestanden.\n"));

  // A backup-server vault has no restic repository to maintain.
  auto m = home_.engine().Maintenance(kBg, vault_.ID);
  // The failure arises inside the job body, after the row was opened, so the history shows it with
  // the same message.
  ASSERT_FALSE(m);
  auto rows = home_.hist().List(history::Filter{.Type = "prune"});
  ASSERT_TRUE(rows && rows->size() == 1u);
  EXPECT_EQ(rows->front().Status, "error");
  EXPECT_EQ(rows->front().Error, m.error().message());
}

// Goes through the outcomes of verify on one vault: empty datastore, missing key, key supplied,
// listing refused. The log must name the reason in each case.
TEST_F(PbsUpkeepTest, VerifyFailuresAreLoggedAndEndTheJob) {
  home_.Start();
  Result<void> r;
  std::string log = VerifyLog(&r);
  // SetUp left the datastore empty, and a listing without entries counts as a pass.
  ASSERT_THAT(r, IsOk());
  EXPECT_THAT(log, HasSubstr("Keine Snapshots vorhanden — kein Stichproben-Restore moeglich (Listing-Test "
                             "bestanden).\n"));

  // Encrypted with a key the vault does not hold.
  pbs::Config enc = testkit::SharedPbsConfig();
  enc.EncKey = std::string(32, 'K');
  enc.Encrypt = true;
  testkit::StorePbsSnapshot("geheim", 1700000300, {{"data.pxar.didx", "geheime Daten"}}, enc);
  // The listing works without the key; the job fails when the snapshot is opened, before anything
  // is read.
  log = VerifyLog(&r);
  ASSERT_FALSE(r);
  EXPECT_THAT(log, HasSubstr("FEHLER: Reader-Verbindung: dieser Snapshot ist verschlüsselt, aber für das "
                             "Speicherziel ist kein Schlüssel hinterlegt"));

  // With the key it reads back.
  vault_.PBS->EncKeySealed = home_.Seal(enc.EncKey);
  home_.Put(vault_);
  log = VerifyLog(&r);
  ASSERT_THAT(r, IsOk()) << log;
  // The stored text has 13 bytes, so the size in the log is that of the decrypted content.
  EXPECT_THAT(log, HasSubstr("Stichproben-Restore OK: 13 B aus Archiv \"data.pxar.didx\""));

  // A refused token.
  server_.AddFault({.path = "/snapshots", .status = 401, .body = "nein"});
  log = VerifyLog(&r);
  ASSERT_FALSE(r);
  EXPECT_THAT(log, HasSubstr("FEHLER: Datastore nicht erreichbar/lesbar: "));
  // The server outlives this test, so the fault is taken back and cannot reach the tests that
  // follow.
  server_.ClearFaults();
}

}  // namespace
}  // namespace corvid::engine
