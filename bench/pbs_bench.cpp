// Image backup to the backup-server stand-in on loopback: a 1 GiB image
// (half random, half zeros) through Client::BackupImage with the default
// upload streams, against `zstd -1 -T0` plus `openssl dgst -sha256` of the
// same file. Each round backs up into a fresh snapshot group (nothing to
// reuse), alternating which side goes first. Prints the median ratio
// (goal <= 1.3) and the client's peak memory growth against the bound of
// the upload pipeline: (2 W + 1) read buffers and W encoded chunks of 4 MiB.
//
// The server runs as its own process (pbs-test-server), so only the
// client's memory is measured.
//
//   pbs_bench [--benchmark_...]
//   CORVID_BENCH_ROUNDS=N      rounds (default 3)
//   CORVID_BENCH_IMAGE_MIB=N   image size (default 1024)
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

using benchkit::Die;
using benchkit::EnvInt;
using benchkit::PeakRssKiB;
using benchkit::Seconds;

struct Setup {
  std::string root;
  std::string image;
  int64_t size = 0;
  testkit::PbsServerProcess server;
  std::string zstd, openssl;
};

Setup& TheSetup() {
  static Setup s = [] {
    Setup st;
    st.root = benchkit::TempRoot("pbs-bench");
    st.zstd = benchkit::Tool("zstd");
    st.openssl = benchkit::Tool("openssl");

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

long g_rss_growth_kib = 0;

double ClientBackup(int round) {
  Setup& st = TheSetup();
  auto f = sys::File::Open(st.image);
  if (!f) Die(f.error().message());
  Client c(st.server.config);
  const long before = PeakRssKiB();
  auto start = std::chrono::steady_clock::now();
  if (auto r = c.Connect("host", "bench" + std::to_string(round), 1700000000); !r) Die(r.error().message());
  UploadResult r = c.BackupImage(
      Context::Background(),
      ImageBackupRequest{.Reader = [&](char* buf, size_t n, uint64_t off) { return f->ReadAtMost(buf, n, off); },
                         .Size = st.size,
                         .Archive = "disk0.img.fidx"});
  if (r.err) Die(r.err->message());
  if (auto fin = c.FinishSnapshot(); !fin) Die(fin.error().message());
  (void)c.Close();
  double t = Seconds(std::chrono::steady_clock::now() - start).count();
  g_rss_growth_kib = std::max(g_rss_growth_kib, PeakRssKiB() - before);
  return t;
}

// The compressed stream is read through a pipe and dropped, as the client
// reads its own.
double Reference() {
  Setup& st = TheSetup();
  benchkit::Discard compressed;
  return benchkit::TimeCommand(sys::Command{.path = st.zstd,
                                            .args = {"-1", "-T0", "-q", "-c", "--", st.image},
                                            .stdout_writer = &compressed}) +
         benchkit::TimeCommand(sys::Command{.path = st.openssl, .args = {"dgst", "-sha256", st.image}});
}

benchkit::Rounds g_rounds;  // client against zstd + sha256

void BM_ImageBackup(benchmark::State& state) {
  TheSetup();
  for (auto _ : state) {
    const int round = static_cast<int>(g_rounds.size());
    state.SetIterationTime(g_rounds.Run([&] { return ClientBackup(round); }, Reference));
  }
  state.SetBytesProcessed(state.iterations() * TheSetup().size);
}

}  // namespace
}  // namespace corvid::pbs

int main(int argc, char** argv) {
  using namespace corvid::pbs;
  benchmark::Initialize(&argc, argv);
  corvid::benchkit::RegisterRounds("BM_ImageBackup", BM_ImageBackup, 3);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_rounds.empty()) return 0;
  const int w = defaultUploadConcurrency();
  const long bound_kib = ((2L * w + 1) * 4 + w * 4) * 1024;
  std::printf("image backup %.2f s, zstd -1 -T0 + sha256 %.2f s: ratio %.2f (goal <= 1.3)\n",
              g_rounds.MedianMine(), g_rounds.MedianReference(), g_rounds.MedianRatio());
  std::printf("peak memory growth %ld KiB, pipeline bound %ld KiB (%d upload streams): %s\n", g_rss_growth_kib,
              bound_kib, w, g_rss_growth_kib <= bound_kib + 16 * 1024 ? "within" : "ABOVE");
  (void)corvid::sys::RemoveAll(TheSetup().root);
  return 0;
}
