// The raw image stream of a half-full 2 GiB NTFS volume against `cat` of the
// same image, both into /dev/null from a warm page cache. StreamImage reads
// only the used half and writes zeros for the rest, so it should not fall
// below cat's speed (goal: at least 0.8 × cat's throughput). Prints the best
// time of each, the ratio and the growth of the peak resident memory.
//
//   stream_bench [--benchmark_...]   (needs ntfs-3g and the ntfs-fixture program)
//   CORVID_BENCH_IMAGE=PATH          stream this volume image instead
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <string>

#include <benchmark/benchmark.h>

#include "base/context.h"
#include "bench/benchkit.h"
#include "diskimage/volume.h"
#include "sys/files.h"
#include "sys/process.h"
#include "testing/ntfs/ntfs_fixtures.h"

namespace corvid::diskimage {
namespace {

using benchkit::Die;
using benchkit::PeakRssKiB;
using benchkit::Seconds;

std::string image;
double best_stream = std::numeric_limits<double>::infinity();
double best_cat = std::numeric_limits<double>::infinity();
int64_t volume_size = 0;
int64_t used_bytes = 0;
long rss_growth_kib = 0;

void BM_StreamImage(benchmark::State& state) {
  for (auto _ : state) {
    const long before = PeakRssKiB();
    auto start = std::chrono::steady_clock::now();
    auto src = OpenVolumeFile(image);
    if (!src) Die(src.error().message());
    auto out = sys::File::OpenFile("/dev/null", O_WRONLY);
    if (!out) Die(out.error().message());
    if (auto ok = src->StreamImage(Context::Background(), *out); !ok) Die(ok.error().message());
    best_stream = std::min(best_stream, Seconds(std::chrono::steady_clock::now() - start).count());
    volume_size = src->VolumeSize();
    used_bytes = src->UsedBytes();
    rss_growth_kib = std::max(rss_growth_kib, PeakRssKiB() - before);
  }
  state.SetBytesProcessed(state.iterations() * volume_size);
}

void BM_Cat(benchmark::State& state) {
  const std::string cat = benchkit::Tool("cat");
  for (auto _ : state) best_cat = std::min(best_cat, benchkit::TimeCommand(sys::Command{.path = cat, .args = {image}}));
}

BENCHMARK(BM_Cat)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StreamImage)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace corvid::diskimage

int main(int argc, char** argv) {
  using namespace corvid::diskimage;
  image = corvid::benchkit::EnvString("CORVID_BENCH_IMAGE");
  if (image.empty()) {
    std::fprintf(stderr, "stream_bench: building the half-full 2 GiB volume...\n");
    auto img = corvid::testkit::ntfs::Volume("bench-half");
    if (!img) Die(img.error().message());
    image = *img;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("StreamImage: %.3f s for %.2f GiB (%.2f GiB used); cat: %.3f s; throughput %.2f x cat "
              "(goal >= 0.8); peak memory growth %ld KiB\n",
              best_stream, static_cast<double>(volume_size) / (1 << 30), static_cast<double>(used_bytes) / (1 << 30),
              best_cat, best_cat / best_stream, rss_growth_kib);
  return 0;
}
