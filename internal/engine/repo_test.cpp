// Repository access for jobs: clients, connections, retries, stale locks,
// repository creation and repair, free space.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing/enginekit/enginekit.h"
#include "testing/env.h"

namespace corvid::engine {
namespace {

using testkit::EngineHome;
using testkit::ModeOf;
using namespace std::chrono_literals;

std::vector<Clock::duration> Secs(std::initializer_list<int> s) {
  std::vector<Clock::duration> out;
  for (int x : s) out.push_back(std::chrono::seconds(x));
  return out;
}

TEST(RetryTransient, ThreeAttemptsWithTheirWaitsOnlyForPassingFailures) {
  EngineHome home;
  auto& e = home.Start();
  int runs = 0;
  auto transient = [&]() -> Result<void> {
    ++runs;
    return Unexpected(Errorf("dial tcp 10.0.0.1:443: connection refused (try %d)", runs));
  };
  auto r = e.retryTransient(Context::Background(), "prune", transient);
  ASSERT_FALSE(r);
  EXPECT_EQ(runs, 3);
  EXPECT_NE(r.error().message().find("(try 3)"), std::string::npos);
  EXPECT_EQ(home.sleep.waits(), Secs({3, 12}));

  runs = 0;
  r = e.retryTransient(Context::Background(), "check", [&]() -> Result<void> {
    ++runs;
    return Unexpected(Error("Fatal: wrong password or no key found"));
  });
  EXPECT_FALSE(r);
  EXPECT_EQ(runs, 1);

  // Cancelled during the wait: the context's error, no further attempt.
  runs = 0;
  auto cc = WithCancel(Context::Background());
  home.sleep.on_wait = [&] { cc.cancel(); };
  r = e.retryTransient(cc.ctx, "prune", transient);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCancelled));
  EXPECT_EQ(runs, 1);
}

class RepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_ = home_.SharedVault();
    home_.Put(vault_);
    testkit::WriteTree(home_.Join("src"), 2, 50);
    wrap_ = home_.Join("wrap");
    ASSERT_TRUE(sys::MkdirAll(wrap_, 0755));
  }
  // Backups through the recording wrapper that fails the first n.
  void UseWrapper(int fail_backups) {
    std::string w = testkit::WriteResticWrapper(wrap_, fail_backups);
    home_.Settings([&](model::Settings& s) { s.ResticPath = w; });
  }
  model::ProtectedItem AddItem(const model::Vault& v) {
    auto it = EngineHome::FilesItem("Quelle", {home_.Join("src")}, v.ID);
    home_.Put(it);
    return it;
  }
  std::vector<std::string> Commands() { return testkit::WrapperCommands(wrap_); }

  EngineHome home_;
  model::Vault vault_;
  std::string wrap_;
};

TEST_F(RepoTest, PassingBackupFailuresAreRetriedAfterFiveAndTenSeconds) {
  struct Case {
    int failures;
    const char* status;
    std::vector<std::string> commands;
  } cases[] = {
      // The repository holds no lock, so no unlock runs between attempts.
      {2, "success", {"backup", "backup", "backup"}},
      {3, "error", {"backup", "backup", "backup"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failures);
    (void)sys::RemoveAll(wrap_);
    ASSERT_TRUE(sys::MkdirAll(wrap_, 0755));
    EngineHome home;
    home.Put(home.SharedVault());
    std::string w = testkit::WriteResticWrapper(wrap_, c.failures);
    home.Settings([&](model::Settings& s) { s.ResticPath = w; });
    auto& e = home.Start();
    auto item = EngineHome::FilesItem("Quelle", {home_.Join("src")}, vault_.ID);
    home.Put(item);
    testkit::LogCapture logs;
    auto res = e.Backup(Context::Background(), item.ID);
    EXPECT_EQ(res.record.Status, c.status);
    EXPECT_EQ(home.sleep.waits(), Secs({5, 10}));
    EXPECT_EQ(Commands(), c.commands);
    EXPECT_TRUE(logs.Has("WARN Backup: transienter Fehler — wiederhole item=Quelle versuch=1"));
    EXPECT_TRUE(logs.Has("versuch=2"));
    if (c.failures == 3) {
      EXPECT_NE(res.record.Error.find("(run 3)"), std::string::npos) << res.record.Error;
    }
  }
}

TEST_F(RepoTest, CancelDuringARetryWaitEndsWithTheLastFailure) {
  UseWrapper(5);
  auto& e = home_.Start();
  auto item = AddItem(vault_);
  home_.sleep.on_wait = [&] {
    for (const auto& p : e.ActiveJobs()) EXPECT_TRUE(e.Cancel(p.JobID));
  };
  auto res = e.Backup(Context::Background(), item.ID);
  EXPECT_EQ(res.record.Status, "error");
  EXPECT_NE(res.record.Error.find("connection reset by peer (run 1)"), std::string::npos) << res.record.Error;
  EXPECT_EQ(Commands(), (std::vector<std::string>{"backup"}));
}

TEST_F(RepoTest, StaleLocksAreClearedExceptOnGlobalVaults) {
  UseWrapper(0);
  auto& e = home_.Start();
  struct Case {
    std::string global_id;
    std::vector<std::string> commands;
    const char* log;
  } cases[] = {
      {"", {"unlock", "backup"}, "WARN stale-lock cleanup failed op=backup"},
      {"global-7", {"backup"}, "INFO skipping proactive unlock on shared/global target op=backup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.global_id);
    (void)sys::RemoveAll(wrap_ + "/calls");
    // A folder with a lock file left behind (and no repository: both
    // restic runs fail at once).
    auto v = home_.LocalVault("Gesperrt", home_.Join("locked" + c.global_id), "pw");
    v.GlobalID = c.global_id;
    v.Initialized = true;
    home_.Put(v);
    const std::string locks = v.Local->Path + "/repos/" + v.ID.String() + "/locks";
    ASSERT_TRUE(sys::MkdirAll(locks, 0700));
    ASSERT_TRUE(sys::WriteFile(locks + "/0123abcd", "stale"));
    auto item = AddItem(v);
    testkit::LogCapture logs;
    auto res = e.Backup(Context::Background(), item.ID);
    EXPECT_EQ(res.record.Status, "error");
    EXPECT_EQ(Commands(), c.commands);
    EXPECT_TRUE(logs.Has(c.log)) << logs.text();
  }
}

TEST_F(RepoTest, AMissingGlobalRepositoryIsCreatedOnlyWhenNeverInitialized) {
  UseWrapper(0);
  auto& e = home_.Start();
  struct Case {
    bool initialized;
    const char* status;
    std::vector<std::string> commands;
  } cases[] = {
      {true, "error", {"backup"}},
      {false, "success", {"backup", "init", "backup"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.initialized);
    (void)sys::RemoveAll(wrap_ + "/calls");
    auto v = home_.LocalVault("Global", home_.Join(c.initialized ? "g1" : "g2"), "pw-global");
    ASSERT_TRUE(sys::MkdirAll(v.Local->Path, 0700));
    v.GlobalID = "global-1";
    v.Initialized = c.initialized;
    home_.Put(v);
    auto item = AddItem(v);
    testkit::LogCapture logs;
    auto res = e.Backup(Context::Background(), item.ID);
    EXPECT_EQ(res.record.Status, c.status) << res.record.Error;
    EXPECT_EQ(Commands(), c.commands);
    EXPECT_EQ(home_.cfg().VaultByID(v.ID)->Initialized, true);
    if (c.initialized) {
      EXPECT_TRUE(logs.Has("ERROR globales Ziel: Repository verschwunden trotz Initialized=true"));
      EXPECT_FALSE(sys::PathExists(v.Local->Path + "/repos/" + v.ID.String() + "/config"));
    } else {
      EXPECT_TRUE(logs.Has("WARN globales Ziel: Repository fehlt — initialisiere und wiederhole"));
    }
  }
}

TEST_F(RepoTest, ResticsErrorLinesStayLinesInTheJobLogs) {
  // Several lines of standard error arrive in one piece.
  const std::string err_file = home_.Join("stderr.txt");
  ASSERT_TRUE(sys::WriteFile(err_file, "Fatal: eins\nFatal: zwei\x1b[2J\n"));
  testkit::ScopedEnv script("FAKE_RESTIC_SCRIPT_BACKUP", "errfile " + err_file + "\nexit 1");
  home_.Settings([](model::Settings& s) { s.ResticPath = FAKE_RESTIC_PATH; });
  auto& e = home_.Start();
  auto res = e.Backup(Context::Background(), AddItem(vault_).ID);
  ASSERT_TRUE(res.err);
  for (const std::string& path : {res.record.LogFile, fullLogPath(res.record.LogFile)}) {
    const std::string log = sys::ReadFile(path).value_or("");
    EXPECT_NE(log.find("Fatal: eins\nFatal: zwei\\x1b[2J\n"), std::string::npos) << path << ":\n" << log;
  }
}

TEST_F(RepoTest, InitVaultCreatesTheRepositoryAndMarksTheVault) {
  auto& e = home_.Start();
  auto v = home_.LocalVault("Neu", home_.Join("fresh"), "pw-neu");
  ASSERT_TRUE(sys::MkdirAll(v.Local->Path, 0700));
  home_.Put(v);
  ASSERT_TRUE(e.InitVault(Context::Background(), v.ID));
  EXPECT_TRUE(sys::PathExists(v.Local->Path + "/repos/" + v.ID.String() + "/config"));
  EXPECT_TRUE(home_.cfg().VaultByID(v.ID)->Initialized);
  EXPECT_FALSE(e.InitVault(Context::Background(), v.ID));  // exists already
  EXPECT_FALSE(e.InitVault(Context::Background(), Uuid::NewRandom()));
}

TEST_F(RepoTest, ClientLimitsAndLogFilesFollowTheSettings) {
  Time clock = Time::Date(2026, 5, 4, 14, 0, 0, 0, Time::Zone::kLocal);
  Options o;
  o.now = [&] { return clock; };
  auto& e = home_.Start(std::move(o));
  struct Case {
    int hour;
    int64_t daytime;
    int64_t want;
  } cases[] = {{14, 500, 500}, {23, 500, 2000}, {3, 500, 2000}, {14, 0, 2000}};
  for (const auto& c : cases) {
    home_.Settings([&](model::Settings& s) {
      s.RateLimitKB = 2000;
      s.DaytimeRateLimitKB = c.daytime;
      s.BackupWindow = model::TimeWindow{.Enabled = true, .StartHour = 22, .EndHour = 6};
      s.MaxCPUs = 3;
    });
    clock = Time::Date(2026, 5, 4, c.hour, 0, 0, 0, Time::Zone::kLocal);
    auto rc = e.client("");
    ASSERT_TRUE(rc) << rc.error().message();
    EXPECT_EQ(rc->client.RateLimitKB, c.want) << c.hour << " " << c.daytime;
    EXPECT_EQ(rc->client.MaxCPUs, 3);
    EXPECT_EQ(rc->summary(), nullptr);
    EXPECT_EQ(rc->client.RawLogWriter, nullptr);
  }
  const std::string log = home_.Join("job.log");
  {
    auto rc = e.client(log);
    ASSERT_TRUE(rc);
    ASSERT_NE(rc->summary(), nullptr);
    rc->client.LogLine("Zeile %d", 1);
  }
  EXPECT_EQ(sys::ReadFile(log).value_or(""), "Zeile 1\n");
  EXPECT_EQ(sys::ReadFile(home_.Join("job.full.log")).value_or(""), "Zeile 1\n");
  EXPECT_EQ(ModeOf(log), 0600u);
  EXPECT_EQ(ModeOf(home_.Join("job.full.log")), 0600u);
  EXPECT_FALSE(e.client(home_.Join("no/such/dir/job.log")));  // an unopenable summary log fails the job
}

TEST_F(RepoTest, AnUnopenablePasswordLeavesNoCredentialFilesBehind) {
  const std::string tmp = home_.Join("tmp");
  ASSERT_TRUE(sys::MkdirAll(tmp, 0700));
  testkit::ScopedEnv tmpdir("TMPDIR", tmp);
  auto& e = home_.Start();
  model::Vault v;
  v.ID = Uuid::NewRandom();
  v.Name = "SFTP";
  v.Type = "sftp";
  v.SFTP = model::SFTPVaultCfg{};
  v.SFTP->Host = "backup.example";
  v.SFTP->User = "corvid";
  v.SFTP->Path = "/srv/backup";
  v.SFTP->PrivateKeySealed = home_.Seal("-----BEGIN OPENSSH PRIVATE KEY-----\nkey\n-----END OPENSSH PRIVATE KEY-----\n");
  v.RepoPasswordSealed = "not sealed by this store";
  auto r = e.repoFor(Context::Background(), v);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("decrypting repository password: ", 0), 0u) << r.error().message();
  std::vector<std::string> left;
  if (DIR* d = ::opendir(tmp.c_str())) {
    while (auto* ent = ::readdir(d)) {
      if (ent->d_name[0] != '.') left.push_back(ent->d_name);
    }
    ::closedir(d);
  }
  EXPECT_TRUE(left.empty());
}

TEST(LowSpaceNote, WarnsBelowOneGibibyteOfLocalSpace) {
  struct Case {
    std::optional<uint64_t> available;
    std::string want;
  } cases[] = {
      {536870912, "Zielspeicher wird knapp: nur noch 0.5 GiB frei — bald aufräumen oder erweitern"},
      {1073741824, ""},
      {std::nullopt, ""},  // a remote location
  };
  for (const auto& c : cases) {
    EngineHome home;
    Options o;
    o.disk_usage = [&](std::string_view) -> Result<diskspace::Space> {
      if (!c.available) return Unexpected(Error("statvfs s3:bucket: no such file"));
      return diskspace::Space{1ull << 40, *c.available};
    };
    auto& e = home.Start(std::move(o));
    restic::Repo repo;
    repo.Location = "/srv/repo";
    EXPECT_EQ(e.lowSpaceNote(repo), c.want);
  }
}

TEST_F(RepoTest, ASuccessfulBackupOnAFullDiskEndsAsWarning) {
  Options o;
  o.disk_usage = [](std::string_view) { return Result<diskspace::Space>(diskspace::Space{4ull << 30, 100 << 20}); };
  auto& e = home_.Start(std::move(o));
  auto item = AddItem(vault_);
  auto res = e.Backup(Context::Background(), item.ID);
  EXPECT_EQ(res.record.Status, "warning");
  EXPECT_EQ(res.record.Error, "Zielspeicher wird knapp: nur noch 0.1 GiB frei — bald aufräumen oder erweitern");
  EXPECT_FALSE(res.record.SnapshotID.empty());
}

}  // namespace
}  // namespace corvid::engine
