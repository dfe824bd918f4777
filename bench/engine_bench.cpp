// Cost of the job engine around a file backup: a backup submitted to the
// engine's queue (history rows, both job logs, progress events, stale-lock
// cleanup, retention afterwards) against the same "restic backup" that this
// benchmark starts itself with posix_spawn, its output thrown away. Every
// round backs the same tree up into two fresh repositories, alternating which
// side goes first; the median of the per-round ratios is printed at the end
// (target: <= 1.05).
//
//   engine_bench [--benchmark_...]     (needs restic >= 0.17 on PATH)
//   CORVID_BENCH_ROUNDS=N              rounds (default 3)
//   CORVID_BENCH_FILES=N               small files in the tree (default 20000)
//   CORVID_BENCH_DATA_MIB=N            size of the tree (default 1024)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "config/paths.h"
#include "config/store.h"
#include "engine/engine.h"
#include "history/history.h"
#include "secrets/secrets.h"
#include "sys/files.h"
#include "sys/process.h"
#include "testing/noise.h"

extern char** environ;

namespace corvid::engine {
namespace {

using Seconds = std::chrono::duration<double>;
using testkit::Noise;

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "engine_bench: %s\n", what.c_str());
  std::exit(1);
}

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
    auto bin = sys::LookPath("restic");
    if (!bin) Die("restic not found on PATH");
    st.bin = *bin;
    auto root = sys::MkdirTemp("", "corvid-engine-bench-*");
    if (!root) Die(root.error().message());
    st.root = *root;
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

// restic started directly, without the project's process runner.
int SpawnRestic(const std::vector<std::string>& args, const std::string& repo) {
  std::vector<std::string> env_text = {"RESTIC_REPOSITORY=" + repo, "RESTIC_PASSWORD=" + kPassword};
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    if (kv.rfind("RESTIC_", 0) != 0) env_text.emplace_back(kv);
  }
  std::vector<char*> envp, argv;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> all = {TheSetup().bin};
  all.insert(all.end(), args.begin(), args.end());
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, TheSetup().bin.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) Die("posix_spawn failed");
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string FreshRepo(const std::string& location) {
  (void)sys::RemoveAll(location);
  Check(sys::MkdirAll(location, 0700), "mkdir repo");
  if (SpawnRestic({"init"}, location) != 0) Die("restic init failed");
  return location;
}

double DirectBackup(const std::string& repo) {
  auto start = std::chrono::steady_clock::now();
  int code = SpawnRestic({"--json", "--retry-lock=2m", "--cache-dir", TheSetup().root + "/direct-cache", "backup",
                          "--tag", "item:bench", "--", TheSetup().data},
                         repo);
  double t = Seconds(std::chrono::steady_clock::now() - start).count();
  if (code != 0) Die("direct restic backup failed");
  return t;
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

std::vector<double> g_engine, g_direct;

void BM_EngineFileBackup(benchmark::State& state) {
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string direct_repo = FreshRepo(TheSetup().root + "/direct-repo");
    (void)sys::RemoveAll(TheSetup().root + "/direct-cache");
    state.ResumeTiming();
    double engine = 0, direct = 0;
    if (round % 2 == 0) {
      engine = EngineBackup(TheSetup().root + "/home");
      direct = DirectBackup(direct_repo);
    } else {
      direct = DirectBackup(direct_repo);
      engine = EngineBackup(TheSetup().root + "/home");
    }
    state.SetIterationTime(engine);
    g_engine.push_back(engine);
    g_direct.push_back(direct);
    ++round;
  }
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace
}  // namespace corvid::engine

int main(int argc, char** argv) {
  using namespace corvid::engine;
  benchmark::RegisterBenchmark("BM_EngineFileBackup", BM_EngineFileBackup)
      ->Iterations(EnvInt("CORVID_BENCH_ROUNDS", 3))
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_engine.empty()) {
    std::vector<double> ratios;
    for (size_t i = 0; i < g_engine.size(); ++i) {
      std::printf("round %zu: engine %.3f s, direct %.3f s\n", i + 1, g_engine[i], g_direct[i]);
      ratios.push_back(g_engine[i] / g_direct[i]);
    }
    std::printf("median of per-round ratios engine/direct restic: %.3f (target <= 1.05)\n", Median(ratios));
    (void)corvid::sys::RemoveAll(TheSetup().root);
  }
  return 0;
}
