// Incremental image backup to the backup-server stand-in on loopback: a
// 1 GiB image (half random, half zeros) backed up in full into a fresh
// snapshot group, then 1 % of its 4 MiB chunks changed in place and backed
// up again the way the image job does it when the change journal names the
// changed chunks: the previous snapshot's index taken over, only the changed
// chunks read and uploaded. Prints the median ratio of the incremental run
// to the full run (goal <= 0.10).
//
// The server runs as its own process (pbs-test-server), pinned with the
// benchmark to the same CPUs.
//
//   pbs_incr_bench [--benchmark_...]
//   CORVID_BENCH_ROUNDS=N      rounds (default 3)
//   CORVID_BENCH_IMAGE_MIB=N   image size (default 1024)
//   CORVID_BENCH_CPUS=a,b      CPUs to pin to (default: the first two allowed)
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <unordered_set>

#include <benchmark/benchmark.h>

#include "bench/benchkit.h"
#include "pbs/client.h"
#include "sys/files.h"
#include "testing/pbsserver/process.h"

namespace corvid::pbs {
namespace {

using benchkit::Die;
using benchkit::EnvInt;
using benchkit::Seconds;

constexpr int64_t kTime = 1700000000;

struct Setup {
  std::string root;
  std::string image;
  int64_t size = 0;
  testkit::PbsServerProcess server;
};

Setup& TheSetup() {
  static Setup s = [] {
    Setup st;
    st.root = benchkit::TempRoot("pbs-incr-bench");
    st.size = int64_t{EnvInt("CORVID_BENCH_IMAGE_MIB", 1024)} << 20;
    st.image = st.root + "/image.raw";
    benchkit::WriteHalfRandomImage(st.image, st.size);
    auto server = testkit::StartPbsServerProcess(
        std::string(CORVID_BINARY_DIR) + "/testing/pbsserver/pbs-test-server", st.root + "/server");
    if (!server) Die(server.error().message());
    st.server = std::move(*server);
    return st;
  }();
  return s;
}

// One backup of the image into group id at time t; with changed, the
// previous snapshot's index is taken over and only those chunks are read.
double Backup(const std::string& id, int64_t t, const std::optional<std::unordered_set<int64_t>>& changed) {
  Setup& st = TheSetup();
  auto f = sys::File::Open(st.image);
  if (!f) Die(f.error().message());
  Client c(st.server.config);
  auto start = std::chrono::steady_clock::now();
  if (auto r = c.Connect("host", id, t); !r) Die(r.error().message());
  ImageBackupRequest req{.Reader = [&](char* buf, size_t n, uint64_t off) { return f->ReadAtMost(buf, n, off); },
                         .Size = st.size,
                         .Archive = "drive-c.img.fidx"};
  if (changed) {
    req.Previous = c.DownloadPreviousFixedIndex(req.Archive);
    if (!req.Previous) Die("no previous index");
    req.Changed = changed;
  }
  UploadResult r = c.BackupImage(Context::Background(), req);
  if (r.err) Die(r.err->message());
  if (changed && r.stats.BytesRead > static_cast<int64_t>(changed->size()) * kImageChunkSize) {
    Die("the incremental run read more than the changed chunks");
  }
  if (auto fin = c.FinishSnapshot(); !fin) Die(fin.error().message());
  (void)c.Close();
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

// Rewrites 4 KiB in each of 1 % of the chunks (at least one), spread over
// the image, and returns their positions.
std::unordered_set<int64_t> ChangeOnePercent(int round) {
  Setup& st = TheSetup();
  const int64_t chunks = (st.size + kImageChunkSize - 1) / kImageChunkSize;
  const int64_t n = std::max<int64_t>(1, chunks / 100);
  auto f = sys::File::OpenFile(st.image, O_RDWR, 0);
  if (!f) Die(f.error().message());
  std::unordered_set<int64_t> out;
  uint64_t x = 0x1234567u + static_cast<uint64_t>(round);
  std::string junk(4096, '\0');
  for (int64_t k = 0; k < n; ++k) {
    const int64_t pos = (k * chunks / n + round) % chunks;
    benchkit::FillNoise(junk, x);
    if (auto sk = f->Seek(pos * kImageChunkSize + 8192, SEEK_SET); !sk) Die(sk.error().message());
    if (auto w = f->Write(junk); !w) Die(w.error().message());
    out.insert(pos);
  }
  return out;
}

std::vector<double> g_full, g_incr;

void BM_IncrementalImageBackup(benchmark::State& state) {
  TheSetup();
  for (auto _ : state) {
    const std::string id = "incr" + std::to_string(g_full.size());
    const double full = Backup(id, kTime, std::nullopt);
    const auto changed = ChangeOnePercent(static_cast<int>(g_full.size()));
    const double incr = Backup(id, kTime + 60, changed);
    g_full.push_back(full);
    g_incr.push_back(incr);
    state.SetIterationTime(incr);
  }
}

}  // namespace
}  // namespace corvid::pbs

int main(int argc, char** argv) {
  using namespace corvid::pbs;
  namespace benchkit = corvid::benchkit;
  const std::string cpus = benchkit::PinToCPUs(benchkit::EnvString("CORVID_BENCH_CPUS"), 2);
  benchmark::Initialize(&argc, argv);
  benchkit::RegisterRounds("BM_IncrementalImageBackup", BM_IncrementalImageBackup, 3);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_full.empty()) return 0;
  std::vector<double> ratio;
  for (size_t i = 0; i < g_full.size(); ++i) {
    std::printf("round %zu: full %.3f s, 1 %% changed %.3f s\n", i + 1, g_full[i], g_incr[i]);
    ratio.push_back(g_incr[i] / g_full[i]);
  }
  std::printf("CPUs %s; image backup full %.2f s, 1 %% changed %.3f s: ratio %.3f (goal <= 0.10)\n", cpus.c_str(),
              benchkit::Median(g_full), benchkit::Median(g_incr), benchkit::Median(ratio));
  (void)corvid::sys::RemoveAll(TheSetup().root);
  return 0;
}
