// Linux block images: the engine's image backup of a 1 GiB loop device (the
// device opened by the image module, streamed through the restic driver)
// against `restic backup --stdin < device` started here, each into a fresh
// repository; and the image restore into a file (one `restic dump` into a new
// file renamed into place) against `restic dump > file`. Rounds alternate
// which side goes first; the medians of the per-round ratios are printed
// (targets <= 1.05 for both). Pinned to two CPUs.
//
//   block_bench [--benchmark_...]   (root, losetup and restic >= 0.17 needed)
//   CORVID_BENCH_ROUNDS=N           rounds (default 5)
//   CORVID_BENCH_IMAGE_MIB=N        image size (default 1024)
//   CORVID_BENCH_CPUS=a,b           CPUs to pin to (default 4,5)
#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/benchkit.h"
#include "engine/linuximagejobs.h"
#include "restic/client.h"
#include "sys/files.h"
#include "sys/process.h"
#include "testing/loopdev/loopdev.h"

namespace corvid::engine {
namespace {

using benchkit::Die;
using benchkit::Seconds;

// Only what the two image jobs use of the engine: the job's log, the vault
// gate (free here), a restic client and the repository.
class BenchKit final : public JobKit {
 public:
  BenchKit(std::string bin, std::string cache, restic::Repo repo)
      : bin_(std::move(bin)), cache_(std::move(cache)), repo_(std::move(repo)) {}

  // Each call opens the log anew in append mode, so several writers on one path add to its end
  // instead of overwriting each other. A failed open yields a null pointer, not an error.
  std::shared_ptr<Writer> appendLog(const std::string& path) override {
    auto f = sys::File::OpenFile(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (!f) return nullptr;
    return std::make_shared<sys::File>(std::move(*f));
  }
  Result<Releaser> lockVault(const Context&, const Uuid&) override { return Releaser(); }
  // Builds a separate client on each call, over the same binary and cache folder; it does not
  // carry the LogWriter that the backup benchmark sets on its own client.
  Result<std::shared_ptr<restic::Client>> resticClient(const std::string&) override {
    auto c = restic::NewClient(bin_, cache_);
    if (!c) return Unexpected(c.error());
    return std::make_shared<restic::Client>(std::move(*c));
  }
  // Ignores the vault and hands out the repository given to the constructor, which is why the
  // restore benchmark can pass a default-made Vault.
  Result<RepoAccess> repoFor(const Context&, const model::Vault&) override { return RepoAccess{repo_, Releaser()}; }

  // Not used by the image jobs.
  jobLog openJobLog(const std::string&) override { Die("openJobLog"); }
  void progress(const Progress&) override {}
  std::unique_ptr<rateMeter> newRateMeter() const override { Die("newRateMeter"); }
  Time now() const override { return Time::Now(); }
  Clock::time_point clock() const override { return Clock::now(); }
  // Die does not return, so these overrides need no made-up value: a job that starts to call one
  // ends the program with the member's name instead of being timed on false data.
  Result<model::ProtectedItem> item(const Uuid&) override { Die("item"); }
  Result<model::Vault> vault(const Uuid&) override { Die("vault"); }
  Result<pbs::Config> pbsConfig(const model::Vault&) override { Die("pbsConfig"); }
  Result<void> pbsOpenRead(pbs::Client&, const std::string&, const std::string&, int64_t) override {
    Die("pbsOpenRead");
  }
  std::string pbsCbtRoot(const Uuid&) const override { Die("pbsCbtRoot"); }
  diskimage::LiveVolumes& liveVolumes() override { Die("liveVolumes"); }
  usn::Journal& changeJournal() override { Die("changeJournal"); }
  std::string workDir() const override { Die("workDir"); }

  void setRepo(restic::Repo repo) { repo_ = std::move(repo); }

 private:
  std::string bin_, cache_;
  restic::Repo repo_;
};

// The loop member keeps the LoopDevice alive for as long as device, its path, is in use.
struct Setup {
  std::string root, bin, image, device;
  std::unique_ptr<testkit::LoopDevice> loop;
};

// Built on the first call and shared from then on. Both benchmarks call it ahead of their rounds,
// so writing the image is not part of a measured time.
Setup& TheSetup() {
  static Setup s = [] {
    Setup st;
    st.bin = benchkit::Tool("restic");
    st.root = benchkit::TempRoot("block-bench");
    st.image = st.root + "/disk.img";
    // Widened to 64 bits before the shift: 1024 MiB gives 1073741824 bytes, but 4096 << 20 would
    // not fit an int.
    benchkit::WriteHalfRandomImage(st.image, int64_t{benchkit::EnvInt("CORVID_BENCH_IMAGE_MIB", 1024)} << 20);
    auto loop = testkit::LoopDevice::Attach(st.image);
    if (!loop) Die("losetup: " + loop.error().message());
    st.loop = std::make_unique<testkit::LoopDevice>(std::move(*loop));
    st.device = st.loop->path();
    return st;
  }();
  return s;
}

// Clears whatever lies at that path first, because restic refuses to initialise a repository where
// one already exists.
restic::Repo FreshRepo(restic::Client& client, const std::string& name) {
  restic::Repo repo{.Location = TheSetup().root + "/" + name, .Password = "bench password", .Env = {}, .Options = {}};
  (void)sys::RemoveAll(repo.Location);
  if (auto r = client.Init(Context::Background(), repo); !r) Die(r.error().message());
  return repo;
}

// restic started here with its standard input and output on files.
double RunRestic(const restic::Client& client, const restic::Repo& repo, const std::vector<std::string>& args,
                 const std::string& in, const std::string& out) {
  const auto start = std::chrono::steady_clock::now();
  // The arguments name no repository; that comes with the environment made from repo. Spawn opens
  // in and out directly as the child's standard streams, so no data passes through this process.
  const pid_t pid = benchkit::Spawn({.path = client.Bin,
                                     .args = args,
                                     .env = client.environment(repo),
                                     .in_file = in,
                                     .out_file = out,
                                     .err_file = "/dev/null"});
  const bool ok = benchkit::WaitEnd(pid).ok();
  // Read after the child has been waited for and before the result is judged, so the time spans
  // start, run and exit.
  const double t = Seconds(std::chrono::steady_clock::now() - start).count();
  if (!ok) Die("restic " + args.front() + " failed");
  return t;
}

// Compares block by block at the same offset. A file that cannot be opened or read counts as
// different.
bool SameContent(const std::string& a, const std::string& b) {
  auto fa = sys::File::Open(a);
  auto fb = sys::File::Open(b);
  if (!fa || !fb) return false;
  std::string x(4 << 20, '\0'), y(4 << 20, '\0');
  uint64_t off = 0;
  for (;;) {
    auto na = fa->ReadAtMost(x.data(), x.size(), off);
    auto nb = fb->ReadAtMost(y.data(), y.size(), off);
    // Unequal counts also catch a length difference: with full reads, 5 MiB against 4 MiB matches
    // in the first pass, then gives 1 MiB against 0.
    if (!na || !nb || *na != *nb) return false;
    if (*na == 0) return true;
    if (std::memcmp(x.data(), y.data(), *na) != 0) return false;
    off += *na;
  }
}

model::ProtectedItem Item() {
  model::ProtectedItem item;
  item.ID = *Uuid::Parse("b10c0000-0000-4000-8000-000000000001");
  item.Name = "bench";
  item.BackupType = "linuximage";
  // Nothing here writes to the device once it is attached, so reading it without a snapshot still
  // gives one consistent image.
  item.LinuxImage = model::LinuxImageCfg{.Device = TheSetup().device, .UseSnapshot = false};
  return item;
}

benchkit::Rounds g_backup, g_restore;
std::string g_snapshot;  // a stored image for the restores
// Set together with g_snapshot, since a snapshot ID means something only in the repository that
// holds it.
restic::Repo g_restore_repo;

void BM_BlockImageBackup(benchmark::State& state) {
  auto client = restic::NewClient(TheSetup().bin, TheSetup().root + "/cache");
  if (!client) Die(client.error().message());
  const model::ProtectedItem item = Item();
  const std::string name = linuximagejobs::linuxImageName(TheSetup().device);
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Both repositories start empty because restic deduplicates: a second backup of the same image
    // would find its chunks stored and write almost nothing.
    restic::Repo mine = FreshRepo(*client, "mine" + std::to_string(round));
    restic::Repo ref = FreshRepo(*client, "ref" + std::to_string(round));
    state.ResumeTiming();
    // Run returns the engine's seconds whichever side went first, so the benchmark reports those;
    // the reference's time is kept only in g_backup.
    state.SetIterationTime(g_backup.Run(
        [&] {
          BenchKit kit(TheSetup().bin, TheSetup().root + "/cache", mine);
          model::JobRecord rec;
          rec.LogFile = TheSetup().root + "/backup.log";
          auto log = sys::File::OpenFile(rec.LogFile, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
          if (!log) Die(log.error().message());
          // Points at a local of this lambda, while the client outlives it, so the pointer is
          // cleared again below before log is destroyed.
          client->LogWriter = &*log;
          const auto start = std::chrono::steady_clock::now();
          auto r = linuximagejobs::streamLinuxImage(kit, Context::Background(), rec, *client, item, mine, {});
          const double t = Seconds(std::chrono::steady_clock::now() - start).count();
          client->LogWriter = nullptr;
          if (!r) Die(r.error().message());
          // Only the first backup is kept for the restores: round 0 fills both globals, later
          // rounds find g_snapshot set.
          if (g_snapshot.empty()) {
            g_snapshot = rec.SnapshotID;
            g_restore_repo = mine;
          }
          return t;
        },
        [&] {
          return RunRestic(*client, ref,
                           {"--json", "backup", "--stdin", "--stdin-filename", name, "--tag", "item:bench", "--tag",
                            "_linuximage"},
                           TheSetup().device, "/dev/null");
        }));
    state.PauseTiming();
    // Spares the repository the restores read, mine0, and drops the others, so disk use does not
    // grow with the number of rounds.
    if (mine.Location != g_restore_repo.Location) (void)sys::RemoveAll(mine.Location);
    (void)sys::RemoveAll(ref.Location);
    state.ResumeTiming();
    ++round;
  }
}

// Depends on the globals a backup round leaves behind, so a filter that selects only this
// benchmark ends in the Die below.
void BM_BlockImageRestore(benchmark::State& state) {
  if (g_snapshot.empty()) Die("no image stored (run the backup first)");
  auto client = restic::NewClient(TheSetup().bin, TheSetup().root + "/cache");
  if (!client) Die(client.error().message());
  const model::ProtectedItem item = Item();
  // The reference dumps the snapshot the engine stored, so this must be the path inside it; restic
  // puts a file read from standard input at the snapshot's root.
  const std::string name = "/" + linuximagejobs::linuxImageName(TheSetup().device);
  model::Vault vault;
  const std::string mine_target = TheSetup().root + "/restored.img";
  const std::string ref_target = TheSetup().root + "/dumped.img";
  for (auto _ : state) {
    state.SetIterationTime(g_restore.Run(
        [&] {
          BenchKit kit(TheSetup().bin, TheSetup().root + "/cache", g_restore_repo);
          const auto start = std::chrono::steady_clock::now();
          auto r = linuximagejobs::runLinuxImageRestore(kit, Context::Background(), g_snapshot, mine_target, false,
                                                        vault, item, TheSetup().root + "/restore.log");
          const double t = Seconds(std::chrono::steady_clock::now() - start).count();
          if (!r) Die(r.error().message());
          return t;
        },
        [&] {
          // The bare "--" ends the options, so the snapshot and path after it cannot be read as
          // flags.
          return RunRestic(*client, g_restore_repo, {"--json", "--no-lock", "dump", "--", g_snapshot, name},
                           "/dev/null", ref_target);
        }));
  }
  // Runs once after the loop, outside the measured times, and so checks the file of the last
  // round. The image file stands for the device it backs.
  if (!SameContent(mine_target, TheSetup().image)) Die("the restored image differs from the device");
}

}  // namespace
}  // namespace corvid::engine

int main(int argc, char** argv) {
  using namespace corvid;
  using namespace corvid::engine;
  // Comes before any process is started, since children inherit the affinity. EnvString turns an
  // empty setting into "4,5", so the count of 2 does not come into play here.
  const std::string cpus = benchkit::PinToCPUs(benchkit::EnvString("CORVID_BENCH_CPUS", "4,5"), 2);
  std::printf("pinned to CPUs %s\n", cpus.c_str());
  // Registration order is run order, and the restore needs the snapshot the backup stores.
  benchkit::RegisterRounds("BM_BlockImageBackup", BM_BlockImageBackup, 5);
  benchkit::RegisterRounds("BM_BlockImageRestore", BM_BlockImageRestore, 5);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Empty when a filter left the benchmark out; its median would print as a meaningless 0.
  if (!g_backup.empty()) {
    g_backup.PrintEach("image backup", "restic backup --stdin");
    std::printf("block image backup: median of per-round ratios %.3f (target <= 1.05)\n", g_backup.MedianRatio());
  }
  if (!g_restore.empty()) {
    g_restore.PrintEach("image restore", "restic dump > file");
    std::printf("block image restore: median of per-round ratios %.3f (target <= 1.05)\n", g_restore.MedianRatio());
  }
  // TheSetup's object is static and would live until exit, so the loop device is let go here,
  // while its backing file still exists.
  TheSetup().loop.reset();
  (void)sys::RemoveAll(TheSetup().root);
  return 0;
}
