// Listing a volume of many files: OpenNTFS + List against `ntfsls -f -R` on
// the same image, and against `ntfsls -f -R -l`, which like List also gives
// every file's size. The volume is generated first (make-fixture.sh bench-N).
// Prints the best time of each and the ratios at the end (goal: below 1).
//
//   ntfs_bench [--benchmark_...]   (needs ntfs-3g and the ntfs-fixture program)
//   CORVID_BENCH_FILES=N           files on the volume (default 200000)
//   CORVID_BENCH_IMAGE=PATH        list this image instead of generating one
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/benchkit.h"
#include "diskimage/ntfs.h"
#include "testing/ntfs/ntfs_fixtures.h"

namespace corvid::diskimage {
namespace {

namespace nt = testkit::ntfs;
using benchkit::Die;
using benchkit::Seconds;

std::string image;
size_t files = 0;
double best_list = std::numeric_limits<double>::infinity();
double best_ntfsls = std::numeric_limits<double>::infinity();
double best_ntfsls_long = std::numeric_limits<double>::infinity();

void BM_List(benchmark::State& state) {
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto f = FileReaderAt::Open(image);
    if (!f) Die(f.error().message());
    auto r = OpenNTFS(*f);
    if (!r) Die(r.error().message());
    auto list = r->List();
    if (!list) Die(list.error().message());
    files = list->size();
    best_list = std::min(best_list, Seconds(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["entries"] = static_cast<double>(files);
}

void RunNtfsls(benchmark::State& state, const std::vector<std::string>& argv, double* best) {
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto out = nt::Run(argv);
    if (!out) Die(out.error().message());
    *best = std::min(*best, Seconds(std::chrono::steady_clock::now() - start).count());
  }
}
void BM_Ntfsls(benchmark::State& state) { RunNtfsls(state, {"ntfsls", "-f", "-R", image}, &best_ntfsls); }
void BM_NtfslsLong(benchmark::State& state) {
  RunNtfsls(state, {"ntfsls", "-f", "-R", "-l", image}, &best_ntfsls_long);
}

BENCHMARK(BM_List)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Ntfsls)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_NtfslsLong)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace corvid::diskimage

int main(int argc, char** argv) {
  using namespace corvid::diskimage;
  const std::string kind = "bench-" + corvid::benchkit::EnvString("CORVID_BENCH_FILES", "200000");
  if (std::string m = corvid::testkit::ntfs::MissingTools({"ntfsls"}); !m.empty()) Die(m);
  image = corvid::benchkit::EnvString("CORVID_BENCH_IMAGE");
  if (image.empty()) {
    std::fprintf(stderr, "ntfs_bench: building the %s volume...\n", kind.c_str());
    auto img = corvid::testkit::ntfs::Volume(kind);
    if (!img) Die(img.error().message());
    image = *img;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("List: %.3f s for %zu entries; ntfsls -f -R: %.3f s, ratio %.2f (goal < 1); "
              "ntfsls -f -R -l: %.3f s, ratio %.2f\n",
              best_list, files, best_ntfsls, best_list / best_ntfsls, best_ntfsls_long, best_list / best_ntfsls_long);
  return 0;
}
