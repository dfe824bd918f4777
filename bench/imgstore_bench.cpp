// Image backup into the chunk store: a 1 GiB image (half random, half
// zeros) read in full into a fresh store (hash, encrypt and flush every
// non-zero chunk, write the index) against `openssl dgst -sha256` of the
// same file, alternating which side goes first. Prints the median ratio
// (goal <= 1.0 on two cores: taskset -c 0,1) and the peak memory growth, then
// times an unchanged re-run against the first image (goal: milliseconds).
//
//   imgstore_bench [--benchmark_...]
//   CORVID_BENCH_ROUNDS=N      rounds (default 3)
//   CORVID_BENCH_IMAGE_MIB=N   image size (default 1024)
//   CORVID_BENCH_DIR=PATH      where image and store go (default $TMPDIR)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/benchkit.h"
#include "diskimage/readerat.h"
#include "imgstore/build.h"
#include "imgstore/store.h"
#include "sys/files.h"
#include "sys/process.h"

namespace corvid::imgstore {
namespace {

using benchkit::Die;
using benchkit::EnvInt;
using benchkit::PeakRssKiB;
using benchkit::Seconds;
using benchkit::SettleDisk;

struct Setup {
  std::string root;
  std::string image;
  int64_t size = 0;
  std::string openssl;
  std::string key = std::string(32, 'k');
};

Setup& TheSetup() {
  static Setup s = [] {
    Setup st;
    st.root = benchkit::TempRoot("imgstore-bench");
    st.openssl = benchkit::Tool("openssl");

    st.size = int64_t{EnvInt("CORVID_BENCH_IMAGE_MIB", 1024)} << 20;
    st.image = st.root + "/image.raw";
    benchkit::WriteHalfRandomImage(st.image, st.size);
    SettleDisk(st.root);
    return st;
  }();
  return s;
}

long g_rss_growth_kib = 0;
std::optional<Index> g_first;  // the last full image, in g_store
std::string g_store;

// A full read into a fresh store, index written.
double StoreBackup(int round) {
  Setup& st = TheSetup();
  g_store = st.root + "/store" + std::to_string(round);
  auto store = Store::New(g_store, st.key);
  if (!store) Die(store.error().message());
  auto vol = diskimage::FileReaderAt::Open(st.image);
  if (!vol) Die(vol.error().message());
  const long before = PeakRssKiB();
  auto start = std::chrono::steady_clock::now();
  BuildResult r = BuildIncremental(Context::Background(), *store,
                                   BuildRequest{.Volume = vol->get(), .VolumeName = "C", .VolumeSize = st.size});
  if (r.err) Die(r.err->message());
  if (auto w = store->WriteIndex("img-bench", *r.index); !w) Die(w.error().message());
  double t = Seconds(std::chrono::steady_clock::now() - start).count();
  g_rss_growth_kib = std::max(g_rss_growth_kib, PeakRssKiB() - before);
  if (r.stats.New != NumChunks(st.size) / 2) Die("unexpected number of new chunks");
  g_first = *r.index;
  return t;
}

double Reference() {
  Setup& st = TheSetup();
  return benchkit::TimeCommand(sys::Command{.path = st.openssl, .args = {"dgst", "-sha256", st.image}});
}

benchkit::Rounds g_rounds;  // store against openssl dgst

void BM_FullImage(benchmark::State& state) {
  Setup& st = TheSetup();
  for (auto _ : state) {
    const int round = static_cast<int>(g_rounds.size());
    state.SetIterationTime(g_rounds.Run([&] { return StoreBackup(round); }, Reference));
    if (auto rm = sys::RemoveAll(g_store); !rm) Die(rm.error().message());
    SettleDisk(st.root);
  }
  state.SetBytesProcessed(state.iterations() * st.size);
}

// The same image again with the previous index and no changed position:
// nothing is read, only the new index is written.
void BM_UnchangedRerun(benchmark::State& state) {
  Setup& st = TheSetup();
  StoreBackup(99);
  auto store = Store::New(g_store, st.key);
  if (!store) Die(store.error().message());
  auto vol = diskimage::FileReaderAt::Open(st.image);
  if (!vol) Die(vol.error().message());
  std::unordered_set<int64_t> none;
  for (auto _ : state) {
    BuildResult r = BuildIncremental(
        Context::Background(), *store,
        BuildRequest{.Previous = &*g_first, .Volume = vol->get(), .Changed = &none, .VolumeName = "C", .VolumeSize = st.size});
    if (r.err || r.stats.Read != 0) Die("the unchanged re-run read the volume");
    if (auto w = store->WriteIndex("img-rerun", *r.index); !w) Die(w.error().message());
  }
  (void)sys::RemoveAll(g_store);
}

}  // namespace
}  // namespace corvid::imgstore

int main(int argc, char** argv) {
  using namespace corvid::imgstore;
  benchmark::Initialize(&argc, argv);
  corvid::benchkit::RegisterRounds("BM_FullImage", BM_FullImage, 3);
  benchmark::RegisterBenchmark("BM_UnchangedRerun", BM_UnchangedRerun)->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_rounds.empty()) {
    std::printf("full image %.2f s, openssl dgst -sha256 %.2f s: ratio %.2f (goal <= 1.0 on two cores); peak memory growth %ld MiB\n",
                g_rounds.MedianMine(), g_rounds.MedianReference(), g_rounds.MedianRatio(), g_rss_growth_kib / 1024);
  }
  (void)corvid::sys::RemoveAll(TheSetup().root);
  return 0;
}
