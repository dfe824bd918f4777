// Cost of the job engine around a file backup: a backup submitted to the
// engine's queue (history rows, both job logs, progress events, stale-lock
// cleanup, retention afterwards) against the same "restic backup" that this
// benchmark starts itself, its output thrown away. Every round backs the same
// tree up into two fresh repositories, alternating which side goes first; the
// median of the per-round ratios is printed at the end (target: <= 1.05).
//
//   engine_bench [--benchmark_...]     (needs restic >= 0.17 on PATH)
//   CORVID_BENCH_ROUNDS=N              rounds (default 3)
//   CORVID_BENCH_FILES=N               small files in the tree (default 20000)
//   CORVID_BENCH_DATA_MIB=N            size of the tree (default 1024)
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/benchkit.h"
#include "config/paths.h"
#include "config/store.h"
#include "engine/engine.h"
#include "history/history.h"
#include "secrets/secrets.h"
#include "sys/files.h"
#include "sys/process.h"
#include "testing/noise.h"

namespace corvid::engine {
namespace {

using benchkit::Die;
using benchkit::EnvInt;
using benchkit::Seconds;
using testkit::Noise;

void Check(const Result<void>& r, const char* what) {
  if (!r) Die(std::string(what) + ": " + r.error().message());
}

struct Setup {
  std::string root;
  std::string data;
  std::string bin;
};

Setup& TheSetup() {
  static Setup s = [] {
    Setup st;
    st.bin = benchkit::Tool("restic");
    st.root = benchkit::TempRoot("engine-bench");
    st.data = st.root + "/data";
    // A server's tree: many small files in folders, and the bulk in a few
    // large ones.
    const int files = EnvInt("CORVID_BENCH_FILES", 20000);
    const size_t total = size_t(EnvInt("CORVID_BENCH_DATA_MIB", 1024)) << 20;
    const size_t small_each = 3000;
    for (int i = 0; i < files; ++i) {
      std::string dir = st.data + "/small/d" + std::to_string(i % 200);
      Check(sys::MkdirAll(dir, 0755), "mkdir");
      Check(sys::WriteFile(dir + "/f" + std::to_string(i), Noise(small_each, 7000 + i)), "write");
    }
    size_t rest = total > files * small_each ? total - files * small_each : 0;
    Check(sys::MkdirAll(st.data + "/big", 0755), "mkdir");
    for (int i = 0; rest > 0; ++i) {
      size_t n = std::min<size_t>(rest, 64 << 20);
      Check(sys::WriteFile(st.data + "/big/f" + std::to_string(i), Noise(n, i)), "write");
      rest -= n;
    }
    return st;
  }();
  return s;
}

const std::string kPassword = "bench password";

// restic on repo, started directly (not through the restic driver), with
// no RESTIC_ setting of this process's own; output thrown away.
sys::Command Restic(std::vector<std::string> args, const std::string& repo) {
  std::vector<std::string> env = {"RESTIC_REPOSITORY=" + repo, "RESTIC_PASSWORD=" + kPassword};
  for (auto& kv : sys::Environ()) {
    if (kv.rfind("RESTIC_", 0) != 0) env.push_back(std::move(kv));
  }
  return sys::Command{.path = TheSetup().bin, .args = std::move(args), .env = std::move(env)};
}

std::string FreshRepo(const std::string& location) {
  (void)sys::RemoveAll(location);
  Check(sys::MkdirAll(location, 0700), "mkdir repo");
  benchkit::TimeCommand(Restic({"init"}, location));
  return location;
}

double DirectBackup(const std::string& repo) {
  return benchkit::TimeCommand(Restic({"--json", "--retry-lock=2m", "--cache-dir", TheSetup().root + "/direct-cache",
                                       "backup", "--tag", "item:bench", "--", TheSetup().data},
                                      repo));
}

// Waits for the final JobDone of one job.
class WaitBus final : public model::Bus {
 public:
  void JobDone(const model::JobRecord& job) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (job.Status != "queued" && job.Status != "running") {
      final_ = job;
      cv_.notify_all();
    }
  }
  void JobProgress(const model::Progress&) override {}
  model::JobRecord Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return final_.has_value(); });
    return *final_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<model::JobRecord> final_;
};

double EngineBackup(const std::string& home) {
  (void)sys::RemoveAll(home);
  auto paths = config::PathsAt(home);
  if (!paths) Die(paths.error().message());
  auto sec = secrets::New(paths->DataDir);
  if (!sec) Die(sec.error().message());
  auto cfg = config::Store::Load(*paths, *sec);
  if (!cfg) Die(cfg.error().message());
  auto hist = history::Store::Open(paths->DataDir + "/history.db", paths->LogDir);
  if (!hist) Die(hist.error().message());

  model::Vault v;
  v.ID = Uuid::NewRandom();
  v.Name = "bench";
  v.Type = "local";
  v.Local = model::LocalVaultCfg{.Path = home + "/vault"};
  v.RepoPasswordSealed = *(*sec)->Seal(kPassword);
  v.Initialized = true;
  model::ProtectedItem item;
  item.ID = Uuid::NewRandom();
  item.Name = "bench";
  item.Sources = std::vector<std::string>{TheSetup().data};
  item.VaultID = v.ID;
  item.BackupType = "files";
  item.Retention.KeepLast = 5;
  Check((*cfg)->Update([&](model::Config& c) -> Result<void> {
    c.Vaults = std::vector<model::Vault>{v};
    c.Items = std::vector<model::ProtectedItem>{item};
    return {};
  }),
        "config");
  FreshRepo(home + "/vault/repos/" + v.ID.String());

  auto bus = std::make_shared<WaitBus>();
  auto engine = Engine::New(**cfg, *sec, **hist, paths->ResticCache, bus);
  auto start = std::chrono::steady_clock::now();
  auto id = engine->SubmitBackup(item.ID);
  if (!id) Die(id.error().message());
  model::JobRecord done = bus->Wait();
  while (engine->Busy()) std::this_thread::sleep_for(std::chrono::milliseconds(2));  // retention
  double t = Seconds(std::chrono::steady_clock::now() - start).count();
  if (done.Status != "success") Die("engine backup ended " + done.Status + ": " + done.Error);
  engine->Shutdown();
  return t;
}

benchkit::Rounds g_rounds;  // engine against direct restic

void BM_EngineFileBackup(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const std::string direct_repo = FreshRepo(TheSetup().root + "/direct-repo");
    (void)sys::RemoveAll(TheSetup().root + "/direct-cache");
    state.ResumeTiming();
    state.SetIterationTime(g_rounds.Run([] { return EngineBackup(TheSetup().root + "/home"); },
                                        [&] { return DirectBackup(direct_repo); }));
  }
}

}  // namespace
}  // namespace corvid::engine

int main(int argc, char** argv) {
  using namespace corvid::engine;
  corvid::benchkit::RegisterRounds("BM_EngineFileBackup", BM_EngineFileBackup, 3);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_rounds.empty()) {
    g_rounds.PrintEach("engine", "direct");
    std::printf("median of per-round ratios engine/direct restic: %.3f (target <= 1.05)\n", g_rounds.MedianRatio());
    (void)corvid::sys::RemoveAll(TheSetup().root);
  }
  return 0;
}
