// Volume images in restic vaults, over a 1 GiB NTFS volume with 512 MiB of
// files and 20,000 empty ones (made by the test fixtures' script):
//
//   backup   the engine's image backup with its listing (the image through
//            restic's standard input, then the listing snapshot) against
//            `restic backup --stdin < image` started here with posix_spawn;
//            every round on fresh copies of one empty repository and fresh
//            caches, both sides pinned to the same two CPUs, alternating
//            which goes first; prints the median ratio of wall times
//            (goal <= 1.10).
//   listing  the volume's files listed through the snapshot file reader
//            (NTFS read blob by blob through restic); prints the restic runs
//            it took (goal <= 200) and the files found.
//
//   volimage_bench [--benchmark_...]   (needs restic, mkntfs and the ntfs-fixture program)
//   CORVID_BENCH_ROUNDS=N              backup rounds (default 3)
//   CORVID_BENCH_CPUS=0,1              the CPUs of both sides (default: the first two)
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
#include "diskimage/ntfs.h"
#include "engine/engine.h"
#include "history/history.h"
#include "restic/client.h"
#include "resticfile/file.h"
#include "secrets/secrets.h"
#include "sys/files.h"
#include "testing/ntfs/ntfs_fixtures.h"

namespace corvid::engine {
namespace {

using benchkit::Die;

using benchkit::Check;

const std::string kPassword = "bench password";
const Uuid kVaultID = *Uuid::Parse("be4c0000-0000-4000-8000-0000000001a0");

std::string root;       // scratch folder
std::string image;      // the volume image
std::string restic;     // restic on PATH
std::string empty_repo;  // an initialised repository, copied for every run
benchkit::Rounds rounds;

void CopyTree(const std::string& from, const std::string& to) {
  Check(sys::RemoveAll(to), "remove");
  Check(sys::MkdirAll(sys::DirName(to), 0700), "mkdir");
  benchkit::TimeCommand(sys::Command{.path = benchkit::Tool("cp"), .args = {"-a", from, to}});
}

// restic backup --stdin with the image as its standard input; wall seconds.
double ReferenceBackup(const std::string& repo, const std::string& cache) {
  const std::string err = root + "/ref.err";
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = benchkit::Spawn(
      {.path = restic,
       .args = {"backup", "--stdin", "--stdin-filename", "C.img", "--tag", "vol:C", "-q"},
       .env = std::vector<std::string>{"RESTIC_REPOSITORY=" + repo, "RESTIC_PASSWORD=" + kPassword,
                                       "RESTIC_CACHE_DIR=" + cache, "HOME=" + root, "PATH=/usr/bin:/bin"},
       .in_file = image,
       .err_file = err});
  const bool ok = benchkit::WaitEnd(pid).ok();
  const double t = benchkit::Seconds(std::chrono::steady_clock::now() - start).count();
  if (!ok) Die("restic backup --stdin: " + sys::ReadFile(err).value_or(""));
  return t;
}

// The engine over stores in root/home, with one local vault.
struct EngineSide {
  config::Paths paths;
  std::shared_ptr<const secrets::Store> sec;
  std::unique_ptr<config::Store> cfg;
  std::unique_ptr<history::Store> hist;
  std::unique_ptr<Engine> engine;
  std::string repo;  // the vault's repository folder

  EngineSide() {
    const std::string home = root + "/home";
    auto p = config::PathsAt(home);
    if (!p) Die(p.error().message());
    paths = *p;
    auto s = secrets::New(paths.DataDir);
    if (!s) Die(s.error().message());
    sec = *s;
    auto c = config::Store::Load(paths, sec);
    if (!c) Die(c.error().message());
    cfg = std::move(*c);
    auto h = history::Store::Open(paths.DataDir + "/history.db", paths.LogDir);
    if (!h) Die(h.error().message());
    hist = std::move(*h);
    model::Vault v;
    v.ID = kVaultID;
    v.Name = "bench";
    v.Type = "local";
    v.Local = model::LocalVaultCfg{.Path = root + "/vault"};
    v.RepoPasswordSealed = *sec->Seal(kPassword);
    v.Initialized = true;
    repo = root + "/vault/repos/" + kVaultID.String();
    Check(cfg->Update([&](model::Config& conf) -> Result<void> {
            conf.Vaults = std::vector<model::Vault>{v};
            conf.Settings.ResticPath = restic;
            return {};
          }),
          "config");
    engine = Engine::New(*cfg, sec, *hist, paths.ResticCache, nullptr);
  }
  ~EngineSide() {
    if (engine) engine->Shutdown();
  }
};

std::unique_ptr<EngineSide> side;

void Setup() {
  restic = benchkit::Tool("restic");
  root = benchkit::TempRoot("volimage");
  auto img = testkit::ntfs::Volume("bench-img1g");
  if (!img) Die("volume: " + img.error().message());
  image = *img;
  empty_repo = root + "/empty-repo";
  auto client = restic::NewClient(restic, root + "/init-cache");
  if (!client) Die(client.error().message());
  restic::Repo r{.Location = empty_repo, .Password = kPassword, .Env = {}, .Options = {}};
  Check(client->Init(Context::Background(), r), "restic init");
  side = std::make_unique<EngineSide>();
}

void BM_Backup(benchmark::State& state) {
  for (auto _ : state) {
    const double mine = rounds.Run(
        [&] {
          CopyTree(empty_repo, side->repo);
          Check(sys::RemoveAll(side->paths.ResticCache), "cache");
          const auto start = std::chrono::steady_clock::now();
          auto id = side->engine->BackupImageFileWithListing(Context::Background(), kVaultID, "C", image);
          const double t = benchkit::Seconds(std::chrono::steady_clock::now() - start).count();
          if (!id) Die("image backup: " + id.error().message());
          return t;
        },
        [&] {
          const std::string repo = root + "/ref-repo";
          CopyTree(empty_repo, repo);
          Check(sys::RemoveAll(root + "/ref-cache"), "cache");
          return ReferenceBackup(repo, root + "/ref-cache");
        });
    state.SetIterationTime(mine);
  }
}

void BM_Listing(benchmark::State& state) {
  // One image snapshot to read, and a restic that counts its runs.
  const std::string repo = root + "/list-repo";
  CopyTree(empty_repo, repo);
  ReferenceBackup(repo, root + "/list-cache");
  const std::string calls = root + "/calls";
  const std::string wrapper = root + "/restic-counting";
  Check(sys::WriteFile(wrapper, "#!/bin/sh\necho \"$*\" >> '" + calls + "'\nexec '" + restic + "' \"$@\"\n", 0755),
        "wrapper");
  auto snaps = restic::NewClient(restic, root + "/list-cache");
  if (!snaps) Die(snaps.error().message());
  restic::Repo r{.Location = repo, .Password = kPassword, .Env = {}, .Options = {}};
  auto list = snaps->Snapshots(Context::Background(), r, "");
  if (!list || list->empty()) Die("no snapshot to list");
  const std::string snap = list->back().ID;

  int64_t runs = 0, files = 0, fetches = 0;
  for (auto _ : state) {
    Check(sys::RemoveAll(calls), "calls");
    auto client = std::make_shared<restic::Client>();
    client->Bin = wrapper;
    client->CacheDir = root + "/list-cache";
    const auto start = std::chrono::steady_clock::now();
    auto opened = resticfile::File::Open(Context::Background(), client, r, snap);
    if (!opened) Die("open: " + opened.error().message());
    auto ntfs = diskimage::OpenNTFS(opened->file);
    if (!ntfs) Die("ntfs: " + ntfs.error().message());
    auto entries = ntfs->List();
    if (!entries) Die("list: " + entries.error().message());
    state.SetIterationTime(benchkit::Seconds(std::chrono::steady_clock::now() - start).count());
    files = static_cast<int64_t>(entries->size());
    fetches = opened->file->Stats().fetches;
    runs = static_cast<int64_t>(base::Split(base::TrimSpace(sys::ReadFile(calls).value_or("")), "\n").size());
  }
  state.counters["restic_runs"] = static_cast<double>(runs);
  state.counters["blob_fetches"] = static_cast<double>(fetches);
  state.counters["files"] = static_cast<double>(files);
  std::printf("listing through the snapshot file reader: %lld entries, %lld restic runs (%lld blob fetches; goal <= 200)\n",
              static_cast<long long>(files), static_cast<long long>(runs), static_cast<long long>(fetches));
}

}  // namespace
}  // namespace corvid::engine

int main(int argc, char** argv) {
  using namespace corvid;
  const std::string cpus = benchkit::PinToCPUs(benchkit::EnvString("CORVID_BENCH_CPUS"), 2);
  std::printf("pinned to CPUs %s\n", cpus.c_str());
  engine::Setup();
  benchkit::RegisterRounds("volume_image_with_listing_vs_restic_stdin", engine::BM_Backup, 3);
  benchmark::RegisterBenchmark("ntfs_listing_through_resticfile", engine::BM_Listing)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (!engine::rounds.empty()) {
    engine::rounds.PrintEach("image+listing", "restic --stdin");
    std::printf("volume image with listing / restic backup --stdin: median ratio %.3f (goal <= 1.10)\n",
                engine::rounds.MedianRatio());
  }
  engine::side.reset();
  (void)sys::RemoveAll(engine::root);
  return 0;
}
