// The memory of the chunk store's deep verify as its images grow in number:
// one synthetic volume of 65,536 positions (256 GiB) imaged 1, 10 and 40
// times, each image an incremental one that shares all but a few chunks
// with the others (chunk files are small: verify reads each distinct chunk
// once and reassembles one image, whatever their size). Every verify runs in
// a fresh process of this program; its peak resident memory comes from the
// kernel (ru_maxrss) and is set against that of the same process without
// the verify. The goal: the peak does not grow with the number of images
// (40 images at most 1.1 times the peak of 1).
//
//   imgverify_bench [--benchmark_...]
//   CORVID_BENCH_ROUNDS=N       verifies per image count (default 2)
//   CORVID_BENCH_POSITIONS=N    positions of the volume (default 65536)
//   CORVID_BENCH_DISTINCT=N     distinct chunks every image shares (default 4096)
//   CORVID_BENCH_IMAGES=A,B,C   image counts (default 1,10,40)
//   CORVID_BENCH_DIR=PATH       where the store goes (default $TMPDIR)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/format.h"
#include "base/strings.h"
#include "bench/benchkit.h"
#include "engine/cbtjobs.h"
#include "imgstore/store.h"
#include "sys/files.h"

namespace corvid::engine {
namespace {

using benchkit::Die;
using benchkit::EnvInt;
using benchkit::Seconds;

constexpr int kOwnChunks = 16;  // chunks each image holds alone (its changes)
const char* const kPassword = "bench-password";

struct Setup {
  std::string root;
  restic::Repo repo;
  int64_t positions = 0;
  int distinct = 0;
  std::vector<int> counts;
  std::vector<std::string> shared;  // digests every image lists
  int images = 0;                   // written so far
};

Setup& TheSetup() {
  static Setup s = [] {
    Setup st;
    st.root = benchkit::TempRoot("imgverify-bench");
    st.repo.Location = st.root + "/repo";
    st.repo.Password = kPassword;
    st.positions = EnvInt("CORVID_BENCH_POSITIONS", 65536);
    st.distinct = std::max(1, EnvInt("CORVID_BENCH_DISTINCT", 4096));
    for (const auto& c : base::Split(benchkit::EnvString("CORVID_BENCH_IMAGES", "1,10,40"), ",")) {
      st.counts.push_back(std::atoi(c.c_str()));
    }
    auto store = cbtjobs::imgStoreFor(st.repo);
    if (!store) Die(store.error().message());
    imgstore::ChunkBatch batch(*store);
    imgstore::SealBuffer buf;
    for (int i = 0; i < st.distinct; ++i) {
      const std::string data = Sprintf("shared chunk %d", i);
      auto put = batch.Put(imgstore::Digest(data), data, buf);
      if (!put) Die(put.error().message());
      st.shared.push_back(put->digest);
    }
    benchkit::Check(batch.Commit(), "commit shared chunks");
    return st;
  }();
  return s;
}

// Adds images until the store holds count of them.
void GrowTo(int count) {
  Setup& st = TheSetup();
  auto store = cbtjobs::imgStoreFor(st.repo);
  if (!store) Die(store.error().message());
  imgstore::SealBuffer buf;
  for (; st.images < count; ++st.images) {
    imgstore::ChunkBatch batch(*store);
    imgstore::Index idx;
    idx.Item = "00000000-0000-4000-8000-000000000001";
    idx.Volume = "C";
    idx.CreatedUnix = 1700000000 + st.images * 86400;
    idx.VolumeSize = st.positions * imgstore::kChunkSize;
    idx.Chunks.reserve(static_cast<size_t>(st.positions));
    for (int64_t i = 0; i < st.positions; ++i) idx.Chunks.push_back(st.shared[static_cast<size_t>(i) % st.shared.size()]);
    for (int k = 0; k < kOwnChunks && k < st.positions; ++k) {
      const std::string data = Sprintf("image %d chunk %d", st.images, k);
      auto put = batch.Put(imgstore::Digest(data), data, buf);
      if (!put) Die(put.error().message());
      idx.Chunks[static_cast<size_t>(k * st.positions / kOwnChunks)] = put->digest;
    }
    benchkit::Check(batch.Commit(), "commit image chunks");
    benchkit::Check(store->WriteIndex(Sprintf("img-00000001-C-%d", idx.CreatedUnix), idx), "write index");
  }
  benchkit::SettleDisk(st.root);
}

// In a fresh process: the verify ("verify"), or everything but it
// ("baseline"). The line it wrote goes to standard output.
int Child(const std::string& mode, const std::string& location) {
  restic::Repo repo;
  repo.Location = location;
  repo.Password = kPassword;
  StringWriter out;
  if (mode == "verify") benchkit::Check(cbtjobs::verifyImageStore(Context::Background(), out, repo), "verify");
  std::fputs(out.str().c_str(), stdout);
  return 0;
}

struct Run {
  double seconds = 0;
  long peak_kib = 0;
};

Run RunChild(const std::string& mode) {
  Setup& st = TheSetup();
  const std::string out = st.root + "/child.out";
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = benchkit::Spawn({.path = "/proc/self/exe",
                                     .args = {"--verify-child", mode, st.repo.Location},
                                     .out_file = out,
                                     .err_file = st.root + "/child.err"});
  const benchkit::Ended e = benchkit::Reap(pid, "verify child", st.root + "/child.err");
  Run r{.seconds = Seconds(std::chrono::steady_clock::now() - start).count(), .peak_kib = e.rss_kib};
  if (mode == "verify" && sys::ReadFile(out).value_or("").find("Disk-Image-Store ok: ") == std::string::npos) {
    Die("verify did not succeed: " + sys::ReadFile(out).value_or(""));
  }
  return r;
}

long g_baseline_kib = 0;
std::map<int, std::vector<Run>> g_runs;  // by image count

void BM_Verify(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  GrowTo(count);
  if (g_baseline_kib == 0) g_baseline_kib = RunChild("baseline").peak_kib;
  for (auto _ : state) {
    Run r = RunChild("verify");
    g_runs[count].push_back(r);
    state.SetIterationTime(r.seconds);
    state.counters["peak_MiB"] = static_cast<double>(r.peak_kib) / 1024;
  }
}

long MaxPeak(const std::vector<Run>& runs) {
  long m = 0;
  for (const auto& r : runs) m = std::max(m, r.peak_kib);
  return m;
}

}  // namespace
}  // namespace corvid::engine

int main(int argc, char** argv) {
  using namespace corvid::engine;
  if (argc == 4 && std::string(argv[1]) == "--verify-child") return Child(argv[2], argv[3]);
  benchmark::Initialize(&argc, argv);
  Setup& st = TheSetup();
  for (int count : st.counts) {
    corvid::benchkit::RegisterRounds("BM_Verify", BM_Verify, 2)->Arg(count);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("volume of %lld positions, %d shared chunks, %d own chunks per image; process without verify %ld KiB\n",
              static_cast<long long>(st.positions), st.distinct, kOwnChunks, g_baseline_kib);
  for (const auto& [count, runs] : g_runs) {
    std::vector<double> secs;
    for (const auto& r : runs) secs.push_back(r.seconds);
    const long peak = MaxPeak(runs);
    std::printf("%3d image(s): verify %.2f s, peak memory %.1f MiB (%.1f MiB above the process without verify)\n", count,
                corvid::benchkit::Median(secs), static_cast<double>(peak) / 1024,
                static_cast<double>(peak - g_baseline_kib) / 1024);
  }
  if (g_runs.size() >= 2) {
    const long first = MaxPeak(g_runs.begin()->second), last = MaxPeak(g_runs.rbegin()->second);
    const double ratio = first > 0 ? static_cast<double>(last) / static_cast<double>(first) : 0;
    std::printf("peak memory of %d images against %d: ratio %.2f (goal <= 1.1): %s\n", g_runs.rbegin()->first,
                g_runs.begin()->first, ratio, ratio <= 1.1 ? "met" : "MISSED");
  }
  (void)corvid::sys::RemoveAll(st.root);
  return 0;
}
