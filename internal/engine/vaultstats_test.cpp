// Vault statistics, the usage cache, connection tests and the drift cache of
// global vaults.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/background.h"
#include "testing/enginekit/enginekit.h"
#include "testing/enginekit/pbs.h"
#include "testing/sshd.h"
#include "testing/env.h"
#include "testing/fakerestic/record.h"
#include "testing/matchers.h"
#include "testing/scripted_server.h"

namespace corvid::engine {
namespace {

using testkit::EngineHome;
using testkit::IsOk;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

using testkit::kBg;

// The steps build on each other: all of them go to one vault ID in one engine, so each expected
// value includes what earlier rows stored. Their order matters, and the row that expects no entry
// has to come first.
TEST(VaultUsage, FiguresMergeIntoTheCachedEntry) {
  EngineHome home;
  auto& e = home.Start();
  const Uuid v = Uuid::NewRandom();
  struct Step {
    int64_t used, total, free;
    std::optional<VaultUsage> want;  // nullopt: no entry
  } steps[] = {
      {0, 0, 5, std::nullopt},    // nothing measured: no entry at all
      {50, 0, 7, VaultUsage{50, 0, 0}},  // free only together with a total
      {0, 100, 0, VaultUsage{50, 100, 0}},  // a full disk: free 0 is taken
      {0, 200, 30, VaultUsage{50, 200, 30}},
      {70, -1, 99, VaultUsage{70, 200, 30}},
      {0, 0, 1, VaultUsage{70, 200, 30}},
  };
  // For example {70, -1, 99}: used becomes 70, the total of -1 counts as not measured, and so the
  // free value 99 is dropped with it, leaving 70/200/30.
  for (const auto& s : steps) {
    SCOPED_TRACE(Sprintf("%d %d %d", s.used, s.total, s.free));
    e.setUsage(v, s.used, s.total, s.free);
    auto snap = e.VaultUsageSnapshot();
    if (!s.want) {
      EXPECT_TRUE(snap.empty());
    } else {
      ASSERT_EQ(snap.count(v.String()), 1u);
      EXPECT_EQ(snap[v.String()], *s.want);
    }
  }
  // Pins the JSON key names and their order.
  EXPECT_EQ(EncodeJson(VaultUsage{1, 2, 3}), "{\"used\":1,\"total\":2,\"free\":3}");
}

// restic's figures come from the fake program, which answers stats and
// snapshots from its script and records its runs.
class FakeStatsTest : public ::testing::Test {
 protected:
  // Makes one initialized local vault whose folder exists, with the engine set to run the fake
  // restic. The tests start the engine themselves, since some need their own options.
  void SetUp() override {
    home_.Settings([](model::Settings& s) { s.ResticPath = FAKE_RESTIC_PATH; });
    vault_ = home_.LocalVault("Lokal", home_.Join("lokal"), "pw");
    vault_.Initialized = true;
    ASSERT_TRUE(sys::MkdirAll(vault_.Local->Path, 0700));
    home_.Put(vault_);
  }
  // Counts the recorded runs of one restic command. The first argument that is not empty and has
  // no leading dash is taken as the command, so {"--json", "stats"} counts for "stats". An option
  // that passes its value as a separate argument before the command would break this.
  size_t Runs(const std::string& command) {
    size_t n = 0;
    for (const auto& r : testkit::ReadFakeResticRecord(record_)) {
      for (const auto& a : r.args) {
        if (!a.empty() && a[0] != '-') {
          n += a == command;
          break;
        }
      }
    }
    return n;
  }

  // The order of these members matters: record_ is built from home_, and rec_ from record_. The
  // environment variables are set during construction, before SetUp and any engine start.
  EngineHome home_;
  model::Vault vault_;
  std::string record_ = home_.Join("record.txt");
  testkit::ScopedEnv rec_{"FAKE_RESTIC_RECORD", record_};
  testkit::ScopedEnv stats_{"FAKE_RESTIC_SCRIPT_STATS", "out {\"total_size\":1234,\"snapshots_count\":4}"};
  // One snapshot for each branch of the count: a plain folder, an image with an upper-case ending,
  // a listing that is skipped, and one with no paths at all.
  testkit::ScopedEnv snaps_{
      "FAKE_RESTIC_SCRIPT_SNAPSHOTS",
      "out [{\"id\":\"a\",\"short_id\":\"a\",\"time\":\"2024-01-01T00:00:00Z\",\"paths\":[\"/data\"]},"
      "{\"id\":\"b\",\"short_id\":\"b\",\"time\":\"2024-01-01T00:00:00Z\",\"paths\":[\"/dev-sda.IMG\"]},"
      "{\"id\":\"c\",\"short_id\":\"c\",\"time\":\"2024-01-01T00:00:00Z\",\"paths\":[\"/x/disk.listing.gz\",\"/y\"]},"
      "{\"id\":\"d\",\"short_id\":\"d\",\"time\":\"2024-01-01T00:00:00Z\"}]"};
};

TEST_F(FakeStatsTest, CountsFileAndImageSnapshotsAndCachesTheUsage) {
  struct Case {
    const char* name;
    bool disk_known;
  } cases[] = {{"local path", true}, {"no file system to measure", false}};
  // Each case starts a new engine on the same home. The second expects 1234/0/0, which holds only
  // because its usage cache begins empty; in a kept cache the total of 1000 from the first case
  // would remain.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineHome& home = home_;
    Options o;
    // Replaces the real disk measurement, so the expected figures don't depend on the machine
    // running the test.
    o.disk_usage = [&](std::string_view) -> Result<diskspace::Space> {
      if (!c.disk_known) return Unexpected(Error("statvfs: no such file"));
      return diskspace::Space{1000, 400};
    };
    auto& e = home.Start(std::move(o));
    auto st = e.VaultStats(kBg, vault_.ID);
    ASSERT_THAT(st, IsOk());
    EXPECT_EQ(st->TotalSize, 1234u);
    // Comes from the scripted stats, not from counting the list: 4 here against 2 files and 1
    // image, as the listing is in neither count.
    EXPECT_EQ(st->SnapshotsCount, 4u);
    EXPECT_EQ(st->FilesCount, 2u);  // /data and the one without paths
    EXPECT_EQ(st->ImageCount, 1u);
    EXPECT_EQ(st->DiskTotalBytes, c.disk_known ? 1000u : 0u);
    EXPECT_EQ(st->DiskFreeBytes, c.disk_known ? 400u : 0u);
    EXPECT_EQ(e.VaultUsageSnapshot()[vault_.ID.String()],
              (c.disk_known ? VaultUsage{1234, 1000, 400} : VaultUsage{1234, 0, 0}));
    // The script gives no file count, so it stays 0 but is still written. The restic fields come
    // before the disk fields.
    EXPECT_THAT(EncodeJson(*st), HasSubstr("{\"total_size\":1234,\"total_file_count\":0,\"snapshots_count\":4,"
                                           "\"diskTotalBytes\":"));
    e.Shutdown();
  }
}

// Counts the runs of "stats" to see which vaults were measured; the cached figures alone would not
// show a needless second run.
TEST_F(FakeStatsTest, RefreshMeasuresStaleInitializedVaultsOnly) {
  model::Vault fresh = home_.LocalVault("Neu", home_.Join("neu"), "pw");  // not initialized
  ASSERT_TRUE(sys::MkdirAll(fresh.Local->Path, 0700));
  home_.Put(fresh);
  auto& e = home_.Start();
  e.RefreshVaultUsage(kBg, 5h);
  // One run for two vaults: the one that isn't initialized is passed over and gets no cache entry.
  EXPECT_EQ(Runs("stats"), 1u);
  EXPECT_EQ(e.VaultUsageSnapshot().count(fresh.ID.String()), 0u);
  e.RefreshVaultUsage(kBg, 5h);  // still fresh
  EXPECT_EQ(Runs("stats"), 1u);

  testkit::ScopedEnv failing{"FAKE_RESTIC_SCRIPT_STATS", "err Fatal: kaputt\nexit 1"};
  testkit::LogCapture logs;
  // With a max_age of 0 no entry is fresh enough, since an age is not below zero, so the vault is
  // measured again and meets the failing script.
  e.RefreshVaultUsage(kBg, 0s);
  EXPECT_EQ(Runs("stats"), 2u);
  EXPECT_TRUE(logs.Has("Speicherbelegung konnte nicht ermittelt werden")) << logs.text();
  EXPECT_TRUE(logs.Has("vault=Lokal")) << logs.text();
  EXPECT_EQ(e.VaultUsageSnapshot()[vault_.ID.String()].Used, 1234);  // the last good figure stays

  // An ended context stops the refresh before anything runs.
  auto cc = WithCancel(kBg);
  cc.cancel();
  // The count stays at 2 although max_age 0 makes the vault due: no further stats run is recorded
  // under the cancelled context.
  e.RefreshVaultUsage(cc.ctx, 0s);
  EXPECT_EQ(Runs("stats"), 2u);
}

// One snapshot holds a file archive and one a disk image, so each kind must be counted once. The
// server is shared between tests and is reset first, or snapshots left by others would change the
// counts.
TEST(PbsVaultStats, FiguresComeFromTheDatastore) {
  testkit::SharedPbsServer().server->Reset();
  testkit::StorePbsSnapshot("web", 1700000100, {{"www.pxar.didx", std::string(5000, 'w')}});
  testkit::StorePbsSnapshot("disk", 1700000200, {{"drive-scsi0.img.fidx", std::string(8192, 'd')}});
  EngineHome home;
  model::Vault v = testkit::SharedPbsVault([&](const std::string& s) { return home.Seal(s); });
  home.Put(v);
  auto& e = home.Start();

  // The expected sizes are asked from the server through a second client, as the test doesn't know
  // what the server reports for the stored data.
  pbs::Client direct(testkit::SharedPbsConfig());
  auto status = direct.DatastoreStatus(kBg);
  auto listed = direct.ListSnapshots(kBg);
  ASSERT_TRUE(status && listed);
  uint64_t size = 0;
  for (const auto& s : *listed) size += s.Size > 0 ? static_cast<uint64_t>(s.Size) : 0;

  auto st = e.VaultStats(kBg, v.ID);
  ASSERT_THAT(st, IsOk());
  EXPECT_EQ(st->SnapshotsCount, 2u);
  EXPECT_EQ(st->ImageCount, 1u);
  EXPECT_EQ(st->FilesCount, 1u);
  EXPECT_EQ(st->TotalFileCount, 0u);
  // Without this check the comparison below would also pass if both sums were 0.
  EXPECT_GT(size, 0u);
  EXPECT_EQ(st->TotalSize, size);
  EXPECT_EQ(st->DiskTotalBytes, status->Total);
  EXPECT_EQ(st->DiskFreeBytes, status->Avail);
  EXPECT_EQ(e.VaultUsageSnapshot()[v.ID.String()].Used, static_cast<int64_t>(size));

  EXPECT_THAT(e.TestVault(kBg, v), IsOk());
  // The altered copies are never put into the configuration; TestVault works on the vault it is
  // given. This one has a token that unseals properly but is refused by the server.
  model::Vault wrong = v;
  wrong.PBS->TokenSealed = home.Seal("falsch");
  EXPECT_THAT(e.TestVault(kBg, wrong), testkit::ErrorMessageIs("PBS: Anmeldung/Berechtigung abgelehnt (Token/ACL prüfen)"));
  model::Vault bare = v;
  // With no PBS settings the test ends while the client configuration is built, before anything is
  // sent.
  bare.PBS.reset();
  EXPECT_THAT(e.TestVault(kBg, bare), testkit::ErrorMessageIs("vault \"Backup-Server\" hat keine PBS-Konfiguration"));
}

// Follows one vault through the drift cache: reachable, then unreachable, then deleted. It needs a
// local SSH server and a real restic, and is skipped without them.
TEST(Connectivity, AGlobalSftpVaultDriftsWhenUnreachableAndIsForgottenWhenDeleted) {
  std::string why;
  testkit::SshServer* sshd = testkit::SshServer::Shared(&why);
  if (sshd == nullptr) GTEST_SKIP() << why;
  if (!sys::LookPath("restic")) GTEST_SKIP() << "restic not installed";
  EngineHome home;
  model::Vault v;
  v.ID = Uuid::NewRandom();
  v.Name = "Fern";
  v.Type = "sftp";
  v.SFTP = model::SFTPVaultCfg{};
  v.SFTP->Host = "127.0.0.1";
  v.SFTP->Port = sshd->port();
  v.SFTP->User = sshd->user();
  // The new ID in the path makes sure that no repository from an earlier run is there.
  v.SFTP->Path = sshd->Root() + "/" + v.ID.String();
  v.SFTP->PrivateKeySealed = home.Seal(sshd->ClientKey());
  v.SFTP->HostKey = sshd->HostKey();
  // ProbeVaultConnectivity passes over vaults without a global ID.
  v.GlobalID = "global-fern";
  home.Put(v);
  auto& e = home.Start();

  // No repository there yet, and no password stored: reachable.
  ASSERT_THAT(e.TestVault(kBg, v), IsOk());
  e.ProbeVaultConnectivity(kBg, 25min);
  EXPECT_TRUE(e.VaultDriftSnapshot().empty());

  auto closed = testkit::ClosedPort::Bind();
  ASSERT_TRUE(closed);
  v.SFTP->Port = closed->port();
  home.Put(v);
  // The entry of the first probe is younger than 25 minutes, so the new port isn't tried and the
  // vault still counts as reachable.
  e.ProbeVaultConnectivity(kBg, 25min);  // the last test is recent enough
  EXPECT_TRUE(e.VaultDriftSnapshot().empty());
  // A max_age of 0 forces the test, which now fails and puts the vault into the snapshot.
  e.ProbeVaultConnectivity(kBg, 0s);
  auto drift = e.VaultDriftSnapshot();
  ASSERT_EQ(drift.size(), 1u);
  EXPECT_EQ(drift[0].ID, "global-fern");
  EXPECT_EQ(drift[0].Name, "Fern");
  EXPECT_FALSE(drift[0].Error.empty());
  EXPECT_THAT(EncodeJson(drift[0]), HasSubstr("{\"id\":\"global-fern\",\"name\":\"Fern\",\"error\":"));

  ASSERT_TRUE(home.cfg().Update([&](model::Config& c) -> Result<void> {
    c.Vaults.clear();
    return {};
  }));
  // The failed entry is still recent, yet it goes: entries of deleted vaults are dropped before
  // any age is looked at.
  e.ProbeVaultConnectivity(kBg, 25min);
  EXPECT_TRUE(e.VaultDriftSnapshot().empty());
}

// A local vault goes past the PBS and restic branches of TestVault to its connector's Ping, so no
// restic is set up here.
TEST(Connectivity, LocalVaultsAreTestedByTheirConnector) {
  EngineHome home;
  auto& e = home.Start();
  ASSERT_TRUE(sys::MkdirAll(home.Join("da"), 0700));
  EXPECT_THAT(e.TestVault(kBg, home.LocalVault("Da", home.Join("da"), "pw")), IsOk());
  EXPECT_FALSE(e.TestVault(kBg, home.LocalVault("Weg", home.Join("weg/nicht"), "pw")));
  // The folder exists and passed above, so only the unknown type can make this one fail.
  model::Vault odd = home.LocalVault("Sonderbar", home.Join("da"), "pw");
  odd.Type = "ftp";
  EXPECT_FALSE(e.TestVault(kBg, odd));
}

}  // namespace
}  // namespace corvid::engine
