// A Proxmox VE guest of 1 GiB backed up into a restic vault by the engine's
// backup job (vzdump's stream passed through the engine into `restic backup
// --stdin`, with its row, logs and the guest lookup) against the same
// stream piped straight into restic by this program: `cat dump | restic
// backup --stdin`, both processes started here with posix_spawn. vzdump
// is a stand-in that cats the same dump file (pvesh one that prints the
// guest list), so both sides read the same bytes from the same file.
// Both sides run pinned to the same two CPUs and take turns, alternating
// which goes first; every round uses a fresh copy of one empty repository
// and a fresh cache. Printed: the medians of the per-round ratios of wall
// and CPU time (user and system, with every child waited for); target for
// the wall ratio <= 1.05.
//
//   pve_bench [--benchmark_...]        (needs restic >= 0.17 on PATH)
//   CORVID_BENCH_ROUNDS=N              rounds (default 5)
//   CORVID_BENCH_CPUS=6,7              the CPUs of both sides (default: the first two this
//                                      program may use; "all" leaves the affinity alone)
//   CORVID_BENCH_DATA_MIB=N            size of the guest's stream (default 1024)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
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

namespace corvid::engine {
namespace {

using benchkit::CpuSeconds;
using benchkit::Die;
using benchkit::EnvInt;
using benchkit::ProcessCost;

using benchkit::Check;

const std::string kPassword = "bench password";
const Uuid kVaultID = *Uuid::Parse("be4c0000-0000-4000-8000-00000000000b");
const Uuid kItemID = *Uuid::Parse("be4c0000-0000-4000-8000-0000000000b1");
constexpr int64_t kGuest = 100;

struct Setup {
  std::string root, dump, bin, cat, cp, template_repo;
};

Setup& TheSetup() {
  static Setup s = [] {
    Setup st;
    st.bin = benchkit::Tool("restic");
    st.cat = benchkit::Tool("cat");
    st.cp = benchkit::Tool("cp");
    st.root = benchkit::TempRoot("pve-bench");
    // The guest's stream: pseudo-random bytes, which neither side can
    // compress away.
    st.dump = st.root + "/guest.vma";
    {
      auto f = sys::File::Create(st.dump, 0600);
      if (!f) Die(f.error().message());
      std::string buf(4 << 20, '\0');
      uint64_t x = 0x9E3779B97F4A7C15ull;
      const int64_t size = int64_t(EnvInt("CORVID_BENCH_DATA_MIB", 1024)) << 20;
      for (int64_t off = 0; off < size; off += static_cast<int64_t>(buf.size())) {
        benchkit::FillNoise(buf, x);
        Check(f->Write(buf), "write dump");
      }
      Check(f->Close(), "close dump");
    }
    // The host's tools: vzdump streams the dump, pvesh lists the guest.
    const std::string tools = st.root + "/bin";
    Check(sys::MkdirAll(tools, 0755), "mkdir bin");
    Check(sys::WriteFile(tools + "/vzdump", "#!/bin/sh\nexec '" + st.cat + "' '" + st.dump + "'\n", 0755), "vzdump");
    Check(sys::WriteFile(st.root + "/resources.json",
                         R"([{"id":"qemu/100","vmid":100,"name":"web","type":"qemu","status":"running"}])"),
          "resources");
    Check(sys::WriteFile(tools + "/pvesh", "#!/bin/sh\nexec '" + st.cat + "' '" + st.root + "/resources.json'\n",
                         0755),
          "pvesh");
    ::chmod((tools + "/vzdump").c_str(), 0755);
    ::chmod((tools + "/pvesh").c_str(), 0755);
    ::setenv("PATH", (tools + ":" + sys::Getenv("PATH").value_or("/usr/bin:/bin")).c_str(), 1);

    st.template_repo = st.root + "/template-repo";
    Check(sys::MkdirAll(st.template_repo, 0700), "mkdir template repo");
    benchkit::RunMeasured(
        st.bin, {"init"},
        benchkit::EnvWithoutRestic({"RESTIC_REPOSITORY=" + st.template_repo, "RESTIC_PASSWORD=" + kPassword,
                                    "RESTIC_CACHE_DIR=" + st.root + "/template-cache"}),
        st.root + "/stderr");
    (void)sys::RemoveAll(st.root + "/template-cache");
    return st;
  }();
  return s;
}

// A copy of the one empty repository at location and no cache (restic
// init tunes its key's cost to the load of the moment; copies cost alike).
void FreshRepo(const std::string& location, const std::string& cache) {
  (void)sys::RemoveAll(location);
  (void)sys::RemoveAll(cache);
  Check(sys::MkdirAll(sys::DirName(location), 0700), "mkdir repo parent");
  benchkit::RunMeasured(TheSetup().cp, {"-a", "--", TheSetup().template_repo, location}, benchkit::EnvWithoutRestic({}),
                        TheSetup().root + "/stderr");
}

// The reference: cat dump | restic backup --stdin, with the job's name and
// tags.
ProcessCost DirectRun() {
  const Setup& st = TheSetup();
  const std::string repo = st.root + "/direct-repo", cache = st.root + "/direct-cache";
  FreshRepo(repo, cache);
  const auto env = benchkit::EnvWithoutRestic(
      {"RESTIC_REPOSITORY=" + repo, "RESTIC_PASSWORD=" + kPassword, "RESTIC_CACHE_DIR=" + cache});
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) Die("pipe");
  const auto start = std::chrono::steady_clock::now();
  const pid_t cat = benchkit::Spawn(
      {.path = st.cat, .args = {st.dump}, .env = env, .out_fd = p[1], .err_file = st.root + "/cat.err"});
  const pid_t restic = benchkit::Spawn({.path = st.bin,
                                        .args = {"--json", "backup", "--stdin", "--stdin-filename",
                                                 "vzdump-qemu-100.vma", "--tag", "item:" + kItemID.String(), "--tag",
                                                 "_pve", "--tag", "pve-100"},
                                        .env = env,
                                        .in_fd = p[0],
                                        .err_file = st.root + "/restic.err"});
  ::close(p[0]);
  ::close(p[1]);
  ProcessCost cost;
  cost.cpu += benchkit::Reap(cat, "cat", st.root + "/cat.err").cpu;
  cost.cpu += benchkit::Reap(restic, "restic", st.root + "/restic.err").cpu;
  cost.wall = benchkit::Seconds(std::chrono::steady_clock::now() - start).count();
  return cost;
}

// The engine's side: its stores and the engine made once; each round one
// backup job of the item in this process.
class EngineSide {
 public:
  EngineSide() : home_(TheSetup().root + "/home") {
    (void)sys::RemoveAll(home_);
    auto paths = config::PathsAt(home_);
    if (!paths) Die(paths.error().message());
    paths_ = *paths;
    auto sec = secrets::New(paths_.DataDir);
    if (!sec) Die(sec.error().message());
    sec_ = *sec;
    auto cfg = config::Store::Load(paths_, sec_);
    if (!cfg) Die(cfg.error().message());
    cfg_ = std::move(*cfg);
    auto hist = history::Store::Open(paths_.DataDir + "/history.db", paths_.LogDir);
    if (!hist) Die(hist.error().message());
    hist_ = std::move(*hist);
    model::Vault v;
    v.ID = kVaultID;
    v.Name = "bench";
    v.Type = "local";
    v.Local = model::LocalVaultCfg{.Path = home_ + "/vault"};
    v.RepoPasswordSealed = *sec_->Seal(kPassword);
    v.Initialized = true;
    model::ProtectedItem item;
    item.ID = kItemID;
    item.Name = "bench";
    item.VaultID = v.ID;
    item.BackupType = "pve";
    item.PVE = model::PVECfg{};
    item.PVE->VMIDs = std::vector<int64_t>{kGuest};
    Check(cfg_->Update([&](model::Config& c) -> Result<void> {
      c.Vaults = std::vector<model::Vault>{v};
      c.Items = std::vector<model::ProtectedItem>{item};
      c.Settings.ResticPath = TheSetup().bin;
      return {};
    }),
          "config");
    engine_ = Engine::New(*cfg_, sec_, *hist_, paths_.ResticCache, nullptr);
  }
  ~EngineSide() { engine_->Shutdown(); }

  ProcessCost Run() {
    FreshRepo(home_ + "/vault/repos/" + kVaultID.String(), paths_.ResticCache);
    const double own = CpuSeconds(RUSAGE_SELF), children = CpuSeconds(RUSAGE_CHILDREN);
    const auto start = std::chrono::steady_clock::now();
    JobResult r = engine_->Backup(Context::Background(), kItemID);
    ProcessCost cost;
    cost.wall = benchkit::Seconds(std::chrono::steady_clock::now() - start).count();
    cost.cpu = CpuSeconds(RUSAGE_SELF) - own + CpuSeconds(RUSAGE_CHILDREN) - children;
    if (r.record.Status != "success") Die("engine backup ended " + r.record.Status + ": " + r.record.Error);
    return cost;
  }

 private:
  std::string home_;
  config::Paths paths_;
  std::shared_ptr<const secrets::Store> sec_;
  std::unique_ptr<config::Store> cfg_;
  std::unique_ptr<history::Store> hist_;
  std::unique_ptr<Engine> engine_;
};

benchkit::CostRounds& TheRounds() {
  static benchkit::CostRounds r;
  return r;
}

void BM_PVEStream(benchmark::State& state) {
  (void)TheSetup();
  EngineSide engine_side;
  (void)engine_side.Run();  // warm: restic vetted, caches of the system filled
  (void)DirectRun();
  for (auto _ : state) {
    const ProcessCost mine = TheRounds().Run([&] { return engine_side.Run(); }, [&] { return DirectRun(); });
    state.SetIterationTime(mine.wall);
  }
}

}  // namespace
}  // namespace corvid::engine

int main(int argc, char** argv) {
  using namespace corvid;
  const std::string cpus = benchkit::PinToCPUs(benchkit::EnvString("CORVID_BENCH_CPUS"), 2);
  std::printf("both sides on CPUs %s\n", cpus.c_str());
  benchkit::RegisterRounds("BM_PVEStream", engine::BM_PVEStream, 5);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto& r = engine::TheRounds();
  if (!r.empty()) {
    r.PrintEach("engine", "cat|restic");
    std::printf("median engine/(cat | restic backup --stdin) ratio: wall %.3f (target <= 1.05), cpu %.3f; medians "
                "engine %.2f s (cpu %.2f s), reference %.2f s (cpu %.2f s)\n",
                r.MedianRatio(&benchkit::ProcessCost::wall), r.MedianRatio(&benchkit::ProcessCost::cpu),
                r.Median(true, &benchkit::ProcessCost::wall), r.Median(true, &benchkit::ProcessCost::cpu),
                r.Median(false, &benchkit::ProcessCost::wall), r.Median(false, &benchkit::ProcessCost::cpu));
    (void)sys::RemoveAll(engine::TheSetup().root);
  }
  return 0;
}
