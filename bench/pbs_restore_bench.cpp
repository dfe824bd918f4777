// Image restore from the backup-server stand-in on loopback: a 1 GiB image
// (half random, half zeros), backed up once, restored through
// Client::RestoreImage with W = 4 and with W = 1 chunk fetches at once, and
// against `zstd -d` of the same data compressed plus `sha256sum` of the
// image (what a restore does with each chunk: decompress and check its
// digest). The three sides run in each round, in rotating order. Prints the
// median speed-up of W = 4 over W = 1 (goal >= 2.5) and the median ratio of
// W = 4 to the reference (goal <= 1.3).
//
// The server runs as its own process (pbs-test-server), on CPUs outside the
// measured pair when the machine has any (it stands in for another machine),
// else on the same ones.
//
//   pbs_restore_bench [--benchmark_...]
//   CORVID_BENCH_ROUNDS=N      rounds (default 3)
//   CORVID_BENCH_IMAGE_MIB=N   image size (default 1024)
//   CORVID_BENCH_CPUS=a,b      CPUs to pin to (default: the first two allowed)
//   CORVID_BENCH_W=N           fetches at once of the parallel side (default 4)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/benchkit.h"
#include "pbs/client.h"
#include "sys/files.h"
#include "sys/process.h"
#include "testing/pbsserver/process.h"

namespace corvid::pbs {
namespace {

using benchkit::CpuSeconds;
using benchkit::Die;
using benchkit::EnvInt;
using benchkit::Seconds;

constexpr int64_t kTime = 1700000000;

struct Setup {
  std::string root;
  std::string image;
  std::string packed;  // the image as zstd -1 makes it
  int64_t size = 0;
  testkit::PbsServerProcess server;
  std::string zstd, sha256sum;
};

Setup& TheSetup() {
  static Setup s = [] {
    Setup st;
    st.root = benchkit::TempRoot("pbs-restore-bench");
    st.zstd = benchkit::Tool("zstd");
    st.sha256sum = benchkit::Tool("sha256sum");
    st.size = int64_t{EnvInt("CORVID_BENCH_IMAGE_MIB", 1024)} << 20;
    st.image = st.root + "/image.raw";
    st.packed = st.root + "/image.zst";
    benchkit::WriteHalfRandomImage(st.image, st.size);
    benchkit::TimeCommand(sys::Command{.path = st.zstd, .args = {"-1", "-q", "-f", "-o", st.packed, "--", st.image}});

    auto server = testkit::StartPbsServerProcess(
        std::string(CORVID_BINARY_DIR) + "/testing/pbsserver/pbs-test-server", st.root + "/server");
    if (!server) Die(server.error().message());
    st.server = std::move(*server);

    auto f = sys::File::Open(st.image);
    if (!f) Die(f.error().message());
    Client c(st.server.config);
    if (auto r = c.Connect("host", "restore", kTime); !r) Die(r.error().message());
    UploadResult r = c.BackupImage(
        Context::Background(),
        ImageBackupRequest{.Reader = [&](char* buf, size_t n, uint64_t off) { return f->ReadAtMost(buf, n, off); },
                           .Size = st.size,
                           .Archive = "disk0.img.fidx"});
    if (r.err) Die(r.err->message());
    if (auto fin = c.FinishSnapshot(); !fin) Die(fin.error().message());
    (void)c.Close();
    return st;
  }();
  return s;
}

std::vector<double> g_cpu4, g_cpu1;

double Restore(int streams) {
  Setup& st = TheSetup();
  const double cpu0 = CpuSeconds();
  ClientOptions opts;
  opts.download_streams = streams;
  Client c(st.server.config, opts);
  benchkit::Discard out;
  auto start = std::chrono::steady_clock::now();
  if (auto r = c.OpenReader("host", "restore", kTime); !r) Die(r.error().message());
  auto idx = c.DownloadFIDX("disk0.img.fidx");
  if (!idx) Die(idx.error().message());
  if (auto r = c.RestoreImage(*idx, out); !r) Die(r.error().message());
  (void)c.Close();
  const double t = Seconds(std::chrono::steady_clock::now() - start).count();
  if (static_cast<int64_t>(out.bytes) != st.size) Die("restore wrote " + std::to_string(out.bytes) + " bytes");
  (streams == 1 ? g_cpu1 : g_cpu4).push_back(CpuSeconds() - cpu0);
  return t;
}

double Reference() {
  Setup& st = TheSetup();
  benchkit::Discard plain;
  return benchkit::TimeCommand(
             sys::Command{.path = st.zstd, .args = {"-d", "-q", "-c", "--", st.packed}, .stdout_writer = &plain}) +
         benchkit::TimeCommand(sys::Command{.path = st.sha256sum, .args = {"--", st.image}});
}

std::vector<double> g_w4, g_w1, g_ref;

void BM_ImageRestore(benchmark::State& state) {
  TheSetup();
  for (auto _ : state) {
    const size_t round = g_w4.size();
    double w4 = 0;
    // Rotate the order, so that a changing load hits each side alike.
    for (size_t k = 0; k < 3; ++k) {
      switch ((round + k) % 3) {
        case 0: w4 = Restore(benchkit::EnvInt("CORVID_BENCH_W", 4)); g_w4.push_back(w4); break;
        case 1: g_w1.push_back(Restore(1)); break;
        default: g_ref.push_back(Reference()); break;
      }
    }
    state.SetIterationTime(w4);
  }
  state.SetBytesProcessed(state.iterations() * TheSetup().size);
}

}  // namespace
}  // namespace corvid::pbs

int main(int argc, char** argv) {
  using namespace corvid::pbs;
  namespace benchkit = corvid::benchkit;
  // The server stands in for another machine: on CPUs of its own when there are any.
  const auto [cpus, apart] = benchkit::PinBesidePeer(benchkit::EnvString("CORVID_BENCH_CPUS"), 2, [] { TheSetup(); });
  std::printf("pinned to CPUs %s; %s\n", cpus.c_str(),
              apart ? "the server runs on the others" : "the server shares them (no other CPU)");
  benchmark::Initialize(&argc, argv);
  benchkit::RegisterRounds("BM_ImageRestore", BM_ImageRestore, 3);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_w4.empty()) return 0;
  std::vector<double> speedup, ratio;
  for (size_t i = 0; i < g_w4.size(); ++i) {
    std::printf("round %zu: W=4 %.3f s (client cpu %.3f s), W=1 %.3f s (client cpu %.3f s), zstd -d + sha256sum %.3f s\n",
                i + 1, g_w4[i], g_cpu4[i], g_w1[i], g_cpu1[i], g_ref[i]);
    speedup.push_back(g_w1[i] / g_w4[i]);
    ratio.push_back(g_w4[i] / g_ref[i]);
  }
  std::printf("CPUs %s; image restore W=4 %.2f s, W=1 %.2f s: speed-up %.2f (goal >= 2.5)\n", cpus.c_str(),
              benchkit::Median(g_w4), benchkit::Median(g_w1), benchkit::Median(speedup));
  std::printf("image restore W=4 %.2f s, zstd -d + sha256sum %.2f s: ratio %.2f (goal <= 1.3)\n",
              benchkit::Median(g_w4), benchkit::Median(g_ref), benchkit::Median(ratio));
  (void)corvid::sys::RemoveAll(TheSetup().root);
  return 0;
}
