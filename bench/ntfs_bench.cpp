// Listing a volume of many files: OpenNTFS + List against `ntfsls -f -R` on
// the same image (started here with posix_spawn, output to /dev/null), in
// rounds that alternate which side goes first, and against `ntfsls -f -R -l`,
// which like List also gives every file's size. The volume is generated first
// (make-fixture.sh bench-N) and read back into the page cache as an image on
// disk is (not in the small pages its making left there); one List and one
// ntfsls run first unmeasured. Prints the median ratios of wall and CPU
// time (goal: List <= 1.5 × ntfsls -f -R on two cores: taskset -c 0,1), the
// first List's time and its peak memory growth per entry.
//
//   ntfs_bench [--benchmark_...]   (needs ntfs-3g and the ntfs-fixture program)
//   CORVID_BENCH_FILES=N           files on the volume (default 200000)
//   CORVID_BENCH_IMAGE=PATH        list this image instead of generating one
//   CORVID_BENCH_ROUNDS=N          rounds against ntfsls -f -R (default 15)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/benchkit.h"
#include "diskimage/ntfs.h"
#include "sys/files.h"
#include "testing/ntfs/ntfs_fixtures.h"

namespace corvid::diskimage {
namespace {

using benchkit::Die;
using benchkit::Seconds;

std::string image;
std::string ntfsls;
std::string err_file;
std::vector<std::string> env;
size_t files = 0;
benchkit::CostRounds short_rounds;  // List against ntfsls -f -R
benchkit::Rounds long_rounds;       // List against ntfsls -f -R -l

double ListOnce() {
  auto start = std::chrono::steady_clock::now();
  auto f = FileReaderAt::Open(image);
  if (!f) Die(f.error().message());
  auto r = OpenNTFS(*f);
  if (!r) Die(r.error().message());
  auto list = r->List();
  if (!list) Die(list.error().message());
  files = list->size();
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

// List's wall and CPU seconds (this process does nothing else meanwhile).
benchkit::ProcessCost ListCost() {
  const double cpu = benchkit::CpuSeconds();
  const double wall = ListOnce();
  return benchkit::ProcessCost{.wall = wall, .cpu = benchkit::CpuSeconds() - cpu};
}

benchkit::ProcessCost NtfslsCost(std::vector<std::string> flags) {
  flags.push_back(image);
  return benchkit::RunMeasured(ntfsls, flags, env, err_file);
}
double Ntfsls(std::vector<std::string> flags) { return NtfslsCost(std::move(flags)).wall; }

void BM_ListVsNtfsls(benchmark::State& state) {
  for (auto _ : state) {
    state.SetIterationTime(short_rounds.Run(ListCost, [] { return NtfslsCost({"-f", "-R"}); }).wall);
  }
  state.counters["entries"] = static_cast<double>(files);
}

void BM_ListVsNtfslsLong(benchmark::State& state) {
  for (auto _ : state) {
    state.SetIterationTime(long_rounds.Run(ListOnce, [] { return Ntfsls({"-f", "-R", "-l"}); }));
  }
}

}  // namespace
}  // namespace corvid::diskimage

int main(int argc, char** argv) {
  using namespace corvid::diskimage;
  namespace benchkit = corvid::benchkit;
  const std::string kind = "bench-" + benchkit::EnvString("CORVID_BENCH_FILES", "200000");
  if (std::string m = corvid::testkit::ntfs::MissingTools({"ntfsls"}); !m.empty()) Die(m);
  ntfsls = benchkit::Tool("ntfsls");
  image = benchkit::EnvString("CORVID_BENCH_IMAGE");
  if (image.empty()) {
    std::fprintf(stderr, "ntfs_bench: building the %s volume...\n", kind.c_str());
    auto img = corvid::testkit::ntfs::Volume(kind);
    if (!img) Die(img.error().message());
    image = *img;
  }
  benchkit::RecacheFile(image);
  const std::string root = benchkit::TempRoot("ntfs-bench");
  err_file = root + "/ntfsls.err";
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);

  // The first List of the process: its time and what it adds to the peak
  // resident memory (the entries, their strings and the scan's arrays).
  const long rss_before = benchkit::PeakRssKiB();
  const double first = ListOnce();
  const long rss_growth_kib = benchkit::PeakRssKiB() - rss_before;
  (void)Ntfsls({"-f", "-R"});

  benchmark::Initialize(&argc, argv);
  benchkit::RegisterRounds("BM_ListVsNtfsls", BM_ListVsNtfsls, 15);
  benchmark::RegisterBenchmark("BM_ListVsNtfslsLong", BM_ListVsNtfslsLong)
      ->Iterations(3)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!short_rounds.empty()) {
    short_rounds.PrintEach("List", "ntfsls -f -R");
    using benchkit::ProcessCost;
    std::printf("List: %.3f s for %zu entries; ntfsls -f -R: %.3f s; ratio %.2f (goal <= 1.5); "
                "CPU %.3f s against %.3f s, ratio %.2f\n",
                short_rounds.Median(true, &ProcessCost::wall), files, short_rounds.Median(false, &ProcessCost::wall),
                short_rounds.MedianRatio(&ProcessCost::wall), short_rounds.Median(true, &ProcessCost::cpu),
                short_rounds.Median(false, &ProcessCost::cpu), short_rounds.MedianRatio(&ProcessCost::cpu));
  }
  if (!long_rounds.empty()) {
    std::printf("List: %.3f s; ntfsls -f -R -l: %.3f s; ratio %.2f\n", long_rounds.MedianMine(),
                long_rounds.MedianReference(), long_rounds.MedianRatio());
  }
  std::printf("first List of the process: %.3f s; peak memory growth %ld KiB (%.0f bytes per entry)\n", first,
              rss_growth_kib, files > 0 ? static_cast<double>(rss_growth_kib) * 1024 / static_cast<double>(files) : 0.0);
  (void)corvid::sys::RemoveAll(root);
  return 0;
}
