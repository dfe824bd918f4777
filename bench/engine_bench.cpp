// Cost of the job engine around a file backup, per job: a process of the
// engine's (this program started again in child mode, as the agent runs:
// stores opened and engine started once, then one queued backup of the
// item per round, waited for with its retention) against restic started
// directly by this program on the same tree, never through the restic
// driver. The child runs one job before the measured rounds, as an agent
// that has been running for a while. Both sides run pinned to the same two
// CPUs and take turns, alternating which goes first; every round uses
// fresh repositories (copies of one empty repository) and fresh caches.
// Printed per comparison: the medians of the per-round ratios of wall time
// (the engine's: from the request to the answer after its retention) and
// of CPU time (user and system; the engine's: its process and the restic
// runs it started during the job); target <= 1.05. Also how the engine's
// CPU time divides between its own process and its restic runs.
//
//   files      engine backup without retention  vs  restic backup
//   retention  engine backup with keep-last 5    vs  restic backup && restic forget (same rule)
//   daily      engine backup with keep-daily 7   vs  restic backup && restic forget (same rule)
//              (a rule under which forget always runs; not in the default set)
//
//   engine_bench [--benchmark_...]     (needs restic >= 0.17 on PATH)
//   CORVID_BENCH_CASES=a,b             comparisons to run (default files,retention)
//   CORVID_BENCH_ROUNDS=N              rounds per comparison (default 5)
//   CORVID_BENCH_CPUS=0,1              the CPUs of both sides (default: the first two this
//                                      program may use; "all" leaves the affinity alone)
//   CORVID_BENCH_FILES=N               small files in the tree (default 20000)
//   CORVID_BENCH_DATA_MIB=N            size of the tree (default 1024)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/strings.h"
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

using benchkit::CpuSeconds;
using benchkit::Die;
using benchkit::EnvInt;
using benchkit::ProcessCost;
using testkit::Noise;

using benchkit::Check;

const std::string kPassword = "bench password";
const Uuid kVaultID = *Uuid::Parse("be4c0000-0000-4000-8000-00000000000a");
const Uuid kItemID = *Uuid::Parse("be4c0000-0000-4000-8000-0000000000a1");

// The rule of a comparison: the engine item's retention and the same rule
// as restic forget arguments (none: no forget).
struct Rule {
  model::Retention keep;
  std::vector<std::string> forget_args;
};

// The environment of a reference restic run on repo.
std::vector<std::string> ResticEnv(const std::string& repo, const std::string& cache) {
  return benchkit::EnvWithoutRestic(
      {"RESTIC_REPOSITORY=" + repo, "RESTIC_PASSWORD=" + kPassword, "RESTIC_CACHE_DIR=" + cache});
}

struct Setup {
  std::string root;
  std::string data;
  std::string bin;
  std::string cp;
  std::string self;
  std::string template_repo;  // an empty repository, copied for every round
};

Setup& TheSetup() {
  static Setup s = [] {
    Setup st;
    st.bin = benchkit::Tool("restic");
    st.cp = benchkit::Tool("cp");
    st.self = sys::Executable().value_or("/proc/self/exe");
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
    st.template_repo = st.root + "/template-repo";
    Check(sys::MkdirAll(st.template_repo, 0700), "mkdir template repo");
    const std::string cache = st.root + "/template-cache";
    benchkit::RunMeasured(st.bin, {"init"}, ResticEnv(st.template_repo, cache), st.root + "/stderr");
    (void)sys::RemoveAll(cache);
    return st;
  }();
  return s;
}

ProcessCost Run(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env) {
  return benchkit::RunMeasured(path, args, env, TheSetup().root + "/stderr");
}

// A new empty repository at location, and no cache (not measured). Every
// repository is a copy of one made once: restic init tunes the key's
// scrypt cost to the machine's speed at that moment, and every restic run
// pays it again when it opens the repository (about half a second), so
// repositories made under different loads would differ in cost.
void FreshRepo(const std::string& location, const std::string& cache) {
  (void)sys::RemoveAll(location);
  (void)sys::RemoveAll(cache);
  Check(sys::MkdirAll(sys::DirName(location), 0700), "mkdir repo parent");
  Run(TheSetup().cp, {"-a", "--", TheSetup().template_repo, location}, benchkit::EnvWithoutRestic({}));
}

// The reference: restic backup of the tree, then forget with the rule.
ProcessCost DirectRun(const Rule& rule) {
  const std::string repo = TheSetup().root + "/direct-repo";
  const std::string cache = TheSetup().root + "/direct-cache";
  FreshRepo(repo, cache);
  const auto env = ResticEnv(repo, cache);
  const std::string tag = "item:" + kItemID.String();
  ProcessCost cost = Run(TheSetup().bin, {"backup", "--tag", tag, "--", TheSetup().data}, env);
  if (!rule.forget_args.empty()) {
    std::vector<std::string> args = {"forget", "--tag", tag, "--group-by", "tags"};
    args.insert(args.end(), rule.forget_args.begin(), rule.forget_args.end());
    cost += Run(TheSetup().bin, args, env);
  }
  return cost;
}

// The engine's home: one local vault and one files item with the rule.
// Its repository is made afresh for every round (EngineSide::Run).
void PrepareHome(const std::string& home, const Rule& rule) {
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
  v.ID = kVaultID;
  v.Name = "bench";
  v.Type = "local";
  v.Local = model::LocalVaultCfg{.Path = home + "/vault"};
  v.RepoPasswordSealed = *(*sec)->Seal(kPassword);
  v.Initialized = true;
  model::ProtectedItem item;
  item.ID = kItemID;
  item.Name = "bench";
  item.Sources = std::vector<std::string>{TheSetup().data};
  item.VaultID = v.ID;
  item.BackupType = "files";
  item.Retention = rule.keep;
  Check((*cfg)->Update([&](model::Config& c) -> Result<void> {
    c.Vaults = std::vector<model::Vault>{v};
    c.Items = std::vector<model::ProtectedItem>{item};
    c.Settings.ResticPath = TheSetup().bin;
    return {};
  }),
        "config");
}

// Waits for the final JobDone of each job in turn.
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
    model::JobRecord out = std::move(*final_);
    final_.reset();
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<model::JobRecord> final_;
};

// The child, a process of the engine's as the agent runs it: it opens the
// stores and starts the engine once, then for every line "run" on standard
// input submits a backup of the item to the queue, waits for the job and
// its retention, and answers with a line "<cpu of its own> <cpu of its
// restic runs>" (seconds spent on that job). It shuts the engine down at
// the end of its input.
int EngineChild(const std::string& home, const std::string& item_text) {
  auto paths = config::PathsAt(home);
  if (!paths) Die(paths.error().message());
  auto sec = secrets::New(paths->DataDir);
  if (!sec) Die(sec.error().message());
  auto cfg = config::Store::Load(*paths, *sec);
  if (!cfg) Die(cfg.error().message());
  auto hist = history::Store::Open(paths->DataDir + "/history.db", paths->LogDir);
  if (!hist) Die(hist.error().message());
  auto item = Uuid::Parse(item_text);
  if (!item) Die("bad item id " + item_text);
  auto bus = std::make_shared<WaitBus>();
  auto engine = Engine::New(**cfg, *sec, **hist, paths->ResticCache, bus);
  char line[64];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    const double own = CpuSeconds(RUSAGE_SELF), restic = CpuSeconds(RUSAGE_CHILDREN);
    auto id = engine->SubmitBackup(*item);
    if (!id) Die(id.error().message());
    model::JobRecord done = bus->Wait();
    while (engine->Busy()) std::this_thread::sleep_for(std::chrono::milliseconds(2));  // retention
    if (done.Status != "success") Die("engine backup ended " + done.Status + ": " + done.Error);
    std::printf("%.3f %.3f\n", CpuSeconds(RUSAGE_SELF) - own, CpuSeconds(RUSAGE_CHILDREN) - restic);
    std::fflush(stdout);
  }
  engine->Shutdown();
  return 0;
}

// The CPU seconds of the engine's process itself and of the restic runs it
// started, per round, as the child reports them.
struct Split {
  std::vector<double> own, restic;
};

// The engine's side of a comparison: the child, started once with pipes
// to its standard input and output (started and warmed up outside the
// measured rounds, as an agent runs for long).
class EngineSide {
 public:
  explicit EngineSide(const Rule& rule) : home_(TheSetup().root + "/home") {
    PrepareHome(home_, rule);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) Die("pipe");
    pid_ = benchkit::Spawn({.path = TheSetup().self,
                            .args = {"--engine-child", home_, kItemID.String()},
                            .env = benchkit::EnvWithoutRestic({}),
                            .in_fd = in[0],
                            .out_fd = out[1]});
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
    // A first job before the measured ones: an agent has started, looked
    // at its restic program and run jobs long before.
    Split ignored;
    (void)Run(ignored);
  }
  ~EngineSide() {
    std::fclose(to_);
    const bool ok = benchkit::WaitEnd(pid_).ok();
    std::fclose(from_);
    if (!ok) Die("engine child failed");
  }
  EngineSide(const EngineSide&) = delete;
  EngineSide& operator=(const EngineSide&) = delete;

  // One backup job into a fresh repository with a fresh restic cache.
  ProcessCost Run(Split& split) {
    auto paths = config::PathsAt(home_);
    if (!paths) Die(paths.error().message());
    FreshRepo(home_ + "/vault/repos/" + kVaultID.String(), paths->ResticCache);
    const auto start = std::chrono::steady_clock::now();
    if (std::fputs("run\n", to_) < 0 || std::fflush(to_) != 0) Die("engine child is gone");
    double own = 0, restic = 0;
    if (std::fscanf(from_, "%lf %lf", &own, &restic) != 2) Die("engine child gave no answer");
    ProcessCost cost;
    cost.wall = benchkit::Seconds(std::chrono::steady_clock::now() - start).count();
    cost.cpu = own + restic;
    split.own.push_back(own);
    split.restic.push_back(restic);
    return cost;
  }

 private:
  std::string home_;
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

struct Comparison {
  const char* name;
  Rule rule;
  benchkit::CostRounds rounds;
  Split split;
};

std::vector<Comparison>& Comparisons() {
  static std::vector<Comparison> all = {
      {"files", {}, {}, {}},
      {"retention", {model::Retention{.KeepLast = 5}, {"--keep-last", "5"}}, {}, {}},
      {"daily", {model::Retention{.KeepDaily = 7}, {"--keep-daily", "7"}}, {}, {}},
  };
  return all;
}

void BM_Compare(benchmark::State& state, Comparison* c) {
  (void)TheSetup();
  EngineSide engine_side(c->rule);
  for (auto _ : state) {
    const ProcessCost engine =
        c->rounds.Run([&] { return engine_side.Run(c->split); }, [&] { return DirectRun(c->rule); });
    state.SetIterationTime(engine.wall);
  }
}

}  // namespace
}  // namespace corvid::engine

int main(int argc, char** argv) {
  using namespace corvid::engine;
  if (argc == 4 && std::string(argv[1]) == "--engine-child") return EngineChild(argv[2], argv[3]);

  const std::string cpus = corvid::benchkit::PinToCPUs(corvid::benchkit::EnvString("CORVID_BENCH_CPUS"), 2);
  std::printf("both sides on CPUs %s\n", cpus.c_str());
  const auto wanted = corvid::base::Split(corvid::benchkit::EnvString("CORVID_BENCH_CASES", "files,retention"), ",");
  for (auto& c : Comparisons()) {
    if (std::find(wanted.begin(), wanted.end(), c.name) == wanted.end()) continue;
    benchmark::RegisterBenchmark((std::string("BM_EngineBackup/") + c.name).c_str(), BM_Compare, &c)
        ->Iterations(corvid::benchkit::EnvInt("CORVID_BENCH_ROUNDS", 5))
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bool any = false;
  for (const auto& c : Comparisons()) {
    if (c.rounds.empty()) continue;
    any = true;
    std::printf("--- %s\n", c.name);
    c.rounds.PrintEach("engine", "restic");
    std::printf("%s: median engine/restic ratio: wall %.3f, cpu %.3f (target <= 1.05); medians engine %.2f s "
                "(cpu %.2f s), restic %.2f s (cpu %.2f s)\n",
                c.name, c.rounds.MedianRatio(&ProcessCost::wall), c.rounds.MedianRatio(&ProcessCost::cpu),
                c.rounds.Median(true, &ProcessCost::wall), c.rounds.Median(true, &ProcessCost::cpu),
                c.rounds.Median(false, &ProcessCost::wall), c.rounds.Median(false, &ProcessCost::cpu));
    std::vector<double> restic_ratios;
    for (size_t i = 0; i < c.split.restic.size() && i < c.rounds.reference().size(); ++i) {
      restic_ratios.push_back(c.split.restic[i] / c.rounds.reference()[i].cpu);
    }
    std::printf("%s: inside the engine's process: median cpu of the engine itself %.3f s, of its restic runs %.2f s "
                "(median ratio to restic alone %.3f)\n",
                c.name, corvid::benchkit::Median(c.split.own), corvid::benchkit::Median(c.split.restic),
                corvid::benchkit::Median(restic_ratios));
  }
  if (any) (void)corvid::sys::RemoveAll(TheSetup().root);
  return 0;
}
