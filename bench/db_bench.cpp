// A database item's backup through the engine (staging folder, mysqldump
// into it, restic backup of the folder, rows and logs) against the same
// work done by hand: `mysqldump > f && restic backup f`, started directly by
// this program through /bin/sh. Both sides dump the same MariaDB database
// (started by this program, filled with rows of random text) with the same
// dump options, each into a fresh copy of one empty repository with a fresh
// cache, pinned to the same two CPUs, taking turns. Printed: the median of
// the per-round wall-time ratios (target <= 1.1).
//
//   db_bench [--benchmark_...]        (needs MariaDB and restic, as root)
//   CORVID_BENCH_DB_MIB=N             size of the table data (default 1024)
//   CORVID_BENCH_ROUNDS=N             rounds (default 3)
//   CORVID_BENCH_CPUS=0,1             the CPUs of both sides (default: the first two)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "base/format.h"
#include "bench/benchkit.h"
#include "config/paths.h"
#include "config/store.h"
#include "engine/engine.h"
#include "history/history.h"
#include "restic/client.h"
#include "secrets/secrets.h"
#include "sys/files.h"
#include "testing/dbpeers/dbpeers.h"

namespace corvid::engine {
namespace {

using benchkit::Die;
using benchkit::EnvInt;

class NoBus final : public model::Bus {
 public:
  void JobDone(const model::JobRecord&) override {}
  void JobProgress(const model::Progress&) override {}
};

constexpr const char* kPassword = "bench-passwort";

struct Setup {
  std::string root;
  std::string db = "benchdb";
  testkit::DbLogin login;
  std::string restic;
  std::string empty_repo;  // initialised once, copied per round
  uint64_t bytes = 0;
  // The engine's side.
  std::unique_ptr<config::Store> cfg;
  std::shared_ptr<const secrets::Store> sec;
  std::unique_ptr<history::Store> hist;
  std::unique_ptr<Engine> engine;
  config::Paths paths;
  std::string vault_repo;  // where the vault's repository lies
  Uuid item;
};

void Must(const Result<void>& r, const std::string& what) {
  if (!r) Die(what + ": " + r.error().message());
}

// Rows of about 1 KiB of random hexadecimal text, added until the table
// holds mib MiB.
void Fill(testkit::MariaDbPeer& my, const std::string& db, int mib) {
  if (!my.Sql("DROP DATABASE IF EXISTS " + db + "; CREATE DATABASE " + db)) Die("create database");
  std::string row = "CONCAT(";
  for (int i = 0; i < 31; ++i) row += std::string(i ? "," : "") + "MD5(RAND())";
  row += ")";
  if (!my.Sql("CREATE TABLE t (id bigint AUTO_INCREMENT PRIMARY KEY, payload varchar(1000)) ENGINE=InnoDB;"
              "INSERT INTO t (payload) VALUES (" + row + ");",
              db)) {
    Die("create table");
  }
  const int64_t rows = static_cast<int64_t>(mib) * 1024;
  // In statements of at most 32,768 rows from the sequence engine (no
  // temporary table), each well inside the client's time limit.
  for (int64_t have = 1; have < rows;) {
    const int64_t add = std::min(rows - have, int64_t{32768});
    have += add;
    auto r = my.Sql(Sprintf("INSERT INTO t (payload) SELECT %s FROM seq_1_to_%d", row, add), db);
    if (!r) Die("fill: " + r.error().message());
  }
}

Setup& TheSetup() {
  static Setup s = [] {
    Setup st;
    std::string why;
    auto* my = testkit::MariaDbPeer::Shared(&why);
    if (my == nullptr) Die(why);
    st.login = my->login();
    st.root = benchkit::TempRoot("db-bench");
    const int mib = EnvInt("CORVID_BENCH_DB_MIB", 1024);
    Fill(*my, st.db, mib);
    st.bytes = static_cast<uint64_t>(mib) << 20;
    st.restic = benchkit::Tool("restic");

    st.empty_repo = st.root + "/empty-repo";
    auto client = restic::NewClient(st.restic, st.root + "/init-cache");
    if (!client) Die(client.error().message());
    restic::Repo empty;
    empty.Location = st.empty_repo;
    empty.Password = kPassword;
    Must(client->Init(Context::Background(), empty), "restic init");

    auto paths = config::PathsAt(st.root + "/home");
    if (!paths) Die(paths.error().message());
    st.paths = *paths;
    auto sec = secrets::New(st.paths.DataDir);
    if (!sec) Die(sec.error().message());
    st.sec = *sec;
    auto cfg = config::Store::Load(st.paths, st.sec);
    if (!cfg) Die(cfg.error().message());
    st.cfg = std::move(*cfg);
    auto hist = history::Store::Open(st.paths.DataDir + "/history.db", st.paths.LogDir);
    if (!hist) Die(hist.error().message());
    st.hist = std::move(*hist);

    model::Vault v;
    v.ID = Uuid::NewRandom();
    v.Name = "bench";
    v.Type = "local";
    v.Local = model::LocalVaultCfg{.Path = st.root + "/vault"};
    v.RepoPasswordSealed = *st.sec->Seal(kPassword);
    v.Initialized = true;
    st.vault_repo = st.root + "/vault/repos/" + v.ID.String();
    model::ProtectedItem it;
    it.ID = Uuid::NewRandom();
    it.Name = "Datenbank";
    it.VaultID = v.ID;
    it.Enabled = true;
    it.BackupType = "database";
    it.Database = model::DatabaseCfg{};
    it.Database->Engine = "mysql";
    it.Database->Host = st.login.Host;
    it.Database->Port = st.login.Port;
    it.Database->Username = st.login.User;
    it.Database->PasswordSealed = *st.sec->Seal(st.login.Password);
    it.Database->Databases = {st.db};
    st.item = it.ID;
    Must(st.cfg->Update([&](model::Config& c) -> Result<void> {
      c.Vaults.push_back(v);
      c.Items.push_back(it);
      return {};
    }),
         "config");
    st.engine = Engine::New(*st.cfg, st.sec, *st.hist, st.paths.ResticCache, std::make_shared<NoBus>());
    return st;
  }();
  return s;
}

// A fresh copy of the empty repository at dest, and no cache.
void FreshRepo(const Setup& s, const std::string& dest, const std::string& cache) {
  (void)sys::RemoveAll(dest);
  (void)sys::RemoveAll(cache);
  Must(sys::MkdirAll(sys::DirName(dest), 0700), "mkdir");
  benchkit::TimeCommand(sys::Command{.path = "/bin/cp", .args = {"-a", s.empty_repo, dest}});
}

double EngineRound(Setup& s) {
  FreshRepo(s, s.vault_repo, s.paths.ResticCache);
  const auto start = std::chrono::steady_clock::now();
  JobResult r = s.engine->Backup(Context::Background(), s.item);
  const double t = benchkit::Seconds(std::chrono::steady_clock::now() - start).count();
  if (r.record.Status != "success") Die("engine backup: " + r.record.Error);
  return t;
}

double HandRound(const Setup& s) {
  const std::string repo = s.root + "/hand-repo", cache = s.root + "/hand-cache", dump = s.root + "/hand/dump.sql";
  FreshRepo(s, repo, cache);
  Must(sys::MkdirAll(s.root + "/hand", 0700), "mkdir");
  const std::string script =
      Sprintf("mysqldump --host=%s --port=%d --single-transaction --quick --routines --triggers --events "
              "--user=%s --databases %s > %s && %s backup --quiet %s",
              s.login.Host, s.login.Port, s.login.User, s.db, dump, s.restic, dump);
  const std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin", "MYSQL_PWD=" + s.login.Password,
                                        "RESTIC_REPOSITORY=" + repo, std::string("RESTIC_PASSWORD=") + kPassword,
                                        "RESTIC_CACHE_DIR=" + cache, "HOME=" + s.root};
  const benchkit::ProcessCost c = benchkit::RunMeasured("/bin/sh", {"-c", script}, env, s.root + "/hand.err");
  (void)sys::RemoveAll(s.root + "/hand");
  return c.wall;
}

benchkit::Rounds g_rounds;

void BM_DatabaseBackup(benchmark::State& state) {
  Setup& s = TheSetup();
  for (auto _ : state) {
    state.SetIterationTime(g_rounds.Run([&] { return EngineRound(s); }, [&] { return HandRound(s); }));
  }
  state.SetBytesProcessed(static_cast<int64_t>(s.bytes) * static_cast<int64_t>(state.iterations()));
}

}  // namespace
}  // namespace corvid::engine

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const std::string cpus = corvid::benchkit::PinToCPUs(corvid::benchkit::EnvString("CORVID_BENCH_CPUS"), 2);
  corvid::benchkit::RegisterRounds("database_backup", corvid::engine::BM_DatabaseBackup, 3);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  using corvid::engine::g_rounds;
  if (!g_rounds.empty()) {
    g_rounds.PrintEach("engine", "mysqldump && restic backup");
    std::printf("database backup (%d MiB, CPUs %s): engine %.2f s, by hand %.2f s, median ratio %.3f (target <= 1.1)\n",
                corvid::benchkit::EnvInt("CORVID_BENCH_DB_MIB", 1024), cpus.c_str(), g_rounds.MedianMine(),
                g_rounds.MedianReference(), g_rounds.MedianRatio());
  }
  auto& s = corvid::engine::TheSetup();
  s.engine->Shutdown();
  (void)corvid::sys::RemoveAll(s.root);
  corvid::testkit::StopDbPeers();
  return 0;
}
