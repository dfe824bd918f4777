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
// Both sides' times depend on the machine in different ways: ntfsls reads
// the folder indexes 4 KiB at a time (some ten thousand system calls), List
// reads the $MFT in large pieces but touches its memory afresh in a new
// process. So the program also prints what a small read and the first touch
// of a memory page cost here, and how many of each the two sides make; on a
// virtual machine whose system calls and page faults are dear, both figures
// move with them.
//
//   ntfs_bench [--benchmark_...]   (needs ntfs-3g and the ntfs-fixture program)
//   CORVID_BENCH_FILES=N           files on the volume (default 200000)
//   CORVID_BENCH_IMAGE=PATH        list this image instead of generating one
//   CORVID_BENCH_ROUNDS=N          rounds against ntfsls -f -R (default 15)
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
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

long MinorFaults() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_minflt;
}

// Microseconds of one 4 KiB read of the image from the page cache.
double SmallReadMicros() {
  auto f = corvid::sys::File::Open(image);
  if (!f) Die(f.error().message());
  char buf[4096];
  constexpr int kReads = 10000;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kReads; ++i) {
    if (::pread(f->fd(), buf, sizeof buf, static_cast<off_t>(i % 4096) * 4096) < 0) Die("pread");
  }
  return Seconds(std::chrono::steady_clock::now() - start).count() * 1e6 / kReads;
}

// Microseconds of the first touch of one anonymous memory page.
double PageFaultMicros() {
  constexpr size_t kBytes = 32 << 20;
  const long page = ::sysconf(_SC_PAGESIZE);
  void* m = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) Die("mmap");
  auto* p = static_cast<volatile char*>(m);
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < kBytes; i += static_cast<size_t>(page)) p[i] = 1;
  const double us = Seconds(std::chrono::steady_clock::now() - start).count() * 1e6;
  ::munmap(m, kBytes);
  return us / static_cast<double>(kBytes / static_cast<size_t>(page));
}

// The read and write system calls of one ntfsls run, from its /proc/PID/io,
// which stays readable until the ended process is reaped.
std::pair<long, long> NtfslsSyscalls(std::vector<std::string> flags) {
  flags.push_back(image);
  const pid_t pid = benchkit::Spawn({.path = ntfsls, .args = flags, .env = env, .err_file = err_file});
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) Die(std::string("waitid: ") + std::strerror(errno));
  }
  long reads = -1, writes = -1;
  if (auto io = corvid::sys::ReadFile("/proc/" + std::to_string(pid) + "/io")) {
    auto field = [&](const char* name) {
      const char* at = std::strstr(io->c_str(), name);
      return at == nullptr ? -1L : std::strtol(at + std::strlen(name), nullptr, 10);
    };
    reads = field("syscr:");
    writes = field("syscw:");
  }
  (void)benchkit::Reap(pid, "ntfsls", err_file);
  return {reads, writes};
}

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
  const long faults_before = MinorFaults();
  const double first = ListOnce();
  const long first_faults = MinorFaults() - faults_before;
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
  const auto [reads, writes] = NtfslsSyscalls({"-f", "-R"});
  const double read_us = SmallReadMicros();
  const double fault_us = PageFaultMicros();
  std::printf("this machine: a 4 KiB read from the page cache %.2f us, the first touch of a memory page %.2f us; "
              "ntfsls -f -R makes %ld reads and %ld writes (%.3f s of reads at that cost), the first List %ld page "
              "faults (%.3f s at that cost)\n",
              read_us, fault_us, reads, writes, static_cast<double>(reads) * read_us / 1e6, first_faults,
              static_cast<double>(first_faults) * fault_us / 1e6);
  (void)corvid::sys::RemoveAll(root);
  return 0;
}
