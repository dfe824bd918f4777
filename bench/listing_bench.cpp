// Volume listings of many entries: writing one entry by entry into gzip
// against `gzip -6` of the same JSON text, and reading it back entry by
// entry against `zcat` (goal: at most 1.5 × each). Also prints how much the
// peak resident memory grew while writing and reading, once for a tenth of
// the entries and once for all, to show it stays flat.
//
//   listing_bench [--benchmark_...]
//   CORVID_BENCH_ENTRIES=N   entries (default 1000000)
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>

#include <benchmark/benchmark.h>

#include "base/encoding.h"
#include "bench/benchkit.h"
#include "base/format.h"
#include "diskimage/gzipstream.h"
#include "diskimage/listing.h"
#include "sys/files.h"
#include "sys/process.h"

namespace corvid::diskimage {
namespace {

using benchkit::Die;
using benchkit::Seconds;

int64_t entries = 1000000;
std::string dir;
std::string gz_path;
std::string json_path;
double best_write = std::numeric_limits<double>::infinity();
double best_read = std::numeric_limits<double>::infinity();
double best_gzip = std::numeric_limits<double>::infinity();
double best_zcat = std::numeric_limits<double>::infinity();

// VmHWM is reset through clear_refs, so each phase measures its own peak.
long ResetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}
long PeakGrowth(long base) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6) - base;
  }
  return 0;
}

// A volume-like entry: folders, files with one to three extents, small
// files with their bytes in the record, now and then a sparse range.
void MakeEntry(int64_t i, ListingEntry& e) {
  e.Path = Sprintf("Users/user-%03d/Documents/Projekt %04d/Datei-%07d.docx", i % 500, (i / 40) % 2000, i);
  e.IsDir = i % 25 == 0;
  e.Size = e.IsDir ? 0 : (i * 7919) % 5000000;
  e.Resident.clear();
  e.Extents.clear();
  if (!e.IsDir && e.Size < 700) {
    e.Resident = std::string(static_cast<size_t>(e.Size), static_cast<char>(i));
  } else if (!e.IsDir) {
    int64_t left = e.Size;
    for (int k = 0; k < 1 + i % 3 && left > 0; k++) {
      int64_t len = k == i % 3 ? left : std::min(left, int64_t{65536} * (k + 1));
      e.Extents.push_back({i % 17 == 0 && k == 1 ? -1 : (i * 4096 + k * 1048576) % (int64_t{1} << 40), len});
      left -= len;
    }
  }
}

Result<void> WriteListing(const std::string& path, int64_t n) {
  CORVID_ASSIGN_OR_RETURN(auto f, sys::File::Create(path, 0600));
  CORVID_ASSIGN_OR_RETURN(auto w, ListingWriter::Open(f, "C:"));
  ListingEntry e;
  for (int64_t i = 0; i < n; i++) {
    MakeEntry(i, e);
    CORVID_TRY(w->Add(e));
  }
  CORVID_TRY(w->Close());
  return f.Close();
}

Result<int64_t> ReadListingFile(const std::string& path) {
  CORVID_ASSIGN_OR_RETURN(auto f, sys::File::Open(path));
  CORVID_ASSIGN_OR_RETURN(auto r, ListingReader::Open(f));
  ListingEntry e;
  int64_t n = 0;
  for (;;) {
    CORVID_ASSIGN_OR_RETURN(bool more, r->Next(e));
    if (!more) break;
    n++;
  }
  return n;
}

// Runs a tool with stdin from a file and stdout to /dev/null.
double TimeTool(const std::string& tool, const std::vector<std::string>& args, const std::string& input) {
  auto in = sys::File::Open(input);
  if (!in) Die(in.error().message());
  return benchkit::TimeCommand(sys::Command{.path = benchkit::Tool(tool), .args = args, .stdin_reader = &*in});
}

void BM_WriteListing(benchmark::State& state) {
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (auto ok = WriteListing(gz_path, entries); !ok) Die(ok.error().message());
    best_write = std::min(best_write, Seconds(std::chrono::steady_clock::now() - start).count());
  }
}

void BM_Gzip6(benchmark::State& state) {
  for (auto _ : state) best_gzip = std::min(best_gzip, TimeTool("gzip", {"-6", "-c"}, json_path));
}

void BM_ReadListing(benchmark::State& state) {
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto n = ReadListingFile(gz_path);
    if (!n) Die(n.error().message());
    if (*n != entries) Die(Sprintf("read %d entries, wrote %d", *n, entries));
    best_read = std::min(best_read, Seconds(std::chrono::steady_clock::now() - start).count());
  }
}

void BM_Zcat(benchmark::State& state) {
  for (auto _ : state) best_zcat = std::min(best_zcat, TimeTool("zcat", {}, gz_path));
}

BENCHMARK(BM_WriteListing)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Gzip6)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadListing)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Zcat)->Unit(benchmark::kMillisecond)->Iterations(3);

// Peak memory growth of writing and then reading n entries, in KiB.
std::pair<long, long> Memory(int64_t n) {
  const std::string path = dir + "/mem.gz";
  long base = ResetPeak();
  if (auto ok = WriteListing(path, n); !ok) Die(ok.error().message());
  long write = PeakGrowth(base);
  base = ResetPeak();
  if (auto got = ReadListingFile(path); !got) Die(got.error().message());
  long read = PeakGrowth(base);
  (void)sys::RemoveAll(path);
  return {write, read};
}

}  // namespace
}  // namespace corvid::diskimage

int main(int argc, char** argv) {
  using namespace corvid::diskimage;
  using namespace corvid;
  entries = benchkit::EnvInt("CORVID_BENCH_ENTRIES", static_cast<int>(entries));
  dir = benchkit::TempRoot("listing-bench");
  gz_path = dir + "/volume.listing.gz";
  json_path = dir + "/volume.json";
  // The JSON text that gzip compresses: the same document, uncompressed.
  if (auto ok = WriteListing(gz_path, entries); !ok) Die(ok.error().message());
  {
    auto in = sys::File::Open(gz_path);
    auto out = sys::File::Create(json_path, 0600);
    if (!in || !out) Die("open");
    auto r = GzipReader::Open(*in);
    if (!r) Die(r.error().message());
    if (auto ok = Copy(*out, **r); !ok) Die(ok.error().message());
  }
  auto [small_w, small_r] = Memory(entries / 10);
  auto [big_w, big_r] = Memory(entries);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto json_size = sys::File::Open(json_path)->Size();
  auto gz_size = sys::File::Open(gz_path)->Size();
  std::printf("%lld entries, %.1f MiB of JSON, %.1f MiB stored\n", static_cast<long long>(entries),
              static_cast<double>(*json_size) / (1 << 20), static_cast<double>(*gz_size) / (1 << 20));
  std::printf("write: %.3f s, gzip -6: %.3f s, ratio %.2f (goal <= 1.5)\n", best_write, best_gzip,
              best_write / best_gzip);
  std::printf("read: %.3f s, zcat: %.3f s, ratio %.2f (goal <= 1.5)\n", best_read, best_zcat, best_read / best_zcat);
  std::printf("peak memory growth: write %ld KiB, read %ld KiB for %lld entries; write %ld KiB, read %ld KiB for "
              "%lld entries\n",
              small_w, small_r, static_cast<long long>(entries / 10), big_w, big_r, static_cast<long long>(entries));
  (void)sys::RemoveAll(dir);
  return 0;
}
