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
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "testing/pbsserver/process.h"
#include "pbs/client.h"
#include "sys/files.h"
#include "sys/process.h"

namespace corvid::pbs {
namespace {

using Seconds = std::chrono::duration<double>;

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

void Die(const std::string& what) {
  std::fprintf(stderr, "pbs_bench: %s\n", what.c_str());
  std::exit(1);
}

long PeakRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

struct Setup {
  std::string root;
  std::string image;
  int64_t size = 0;
  std::unique_ptr<sys::Process> server;
  Config cfg;
  std::string zstd, openssl;
};

Setup& TheSetup() {
  static Setup s = [] {
    Setup st;
    auto root = sys::MkdirTemp("", "corvid-pbs-bench-*");
    if (!root) Die(root.error().message());
    st.root = *root;
    auto zstd = sys::LookPath("zstd");
    auto openssl = sys::LookPath("openssl");
    if (!zstd || !openssl) Die("zstd and openssl must be on PATH");
    st.zstd = *zstd;
    st.openssl = *openssl;

    // Half random (xorshift, 8 bytes at a time), half zeros.
    st.size = int64_t{EnvInt("CORVID_BENCH_IMAGE_MIB", 1024)} << 20;
    st.image = st.root + "/image.raw";
    auto f = sys::File::Create(st.image, 0600);
    if (!f) Die(f.error().message());
    std::string buf(4 << 20, '\0');
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (int64_t off = 0; off < st.size; off += static_cast<int64_t>(buf.size())) {
      if (off < st.size / 2) {
        for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
          x ^= x << 13;
          x ^= x >> 7;
          x ^= x << 17;
          std::memcpy(buf.data() + i, &x, 8);
        }
      } else {
        std::fill(buf.begin(), buf.end(), '\0');
      }
      if (!f->Write(buf)) Die("write image");
    }
    if (!f->Close()) Die("close image");

    const std::string server = std::string(CORVID_BINARY_DIR) + "/testing/pbsserver/pbs-test-server";
    auto started = testkit::StartPbsServerProcess(server, st.root + "/server");
    if (!started) Die(started.error().message());
    st.server = std::move(started->process);
    st.cfg = started->config;
    return st;
  }();
  return s;
}

long g_rss_growth_kib = 0;

double ClientBackup(int round) {
  Setup& st = TheSetup();
  auto f = sys::File::Open(st.image);
  if (!f) Die(f.error().message());
  Client c(st.cfg);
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

double Reference() {
  Setup& st = TheSetup();
  auto start = std::chrono::steady_clock::now();
  auto z = sys::RunCapture(Context::Background(),
                           sys::Command{.path = st.zstd, .args = {"-1", "-T0", "-q", "-c", "--", st.image}}, 1);
  auto d = sys::RunCapture(Context::Background(),
                           sys::Command{.path = st.openssl, .args = {"dgst", "-sha256", st.image}});
  double t = Seconds(std::chrono::steady_clock::now() - start).count();
  if (!z || !z->status.ok() || !d || !d->status.ok()) Die("zstd or openssl failed");
  return t;
}

std::vector<double> g_client, g_reference;

void BM_ImageBackup(benchmark::State& state) {
  TheSetup();
  int round = 0;
  for (auto _ : state) {
    double client = 0, reference = 0;
    if (round % 2 == 0) {
      client = ClientBackup(round);
      reference = Reference();
    } else {
      reference = Reference();
      client = ClientBackup(round);
    }
    state.SetIterationTime(client);
    g_client.push_back(client);
    g_reference.push_back(reference);
    ++round;
  }
  state.SetBytesProcessed(state.iterations() * TheSetup().size);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace
}  // namespace corvid::pbs

int main(int argc, char** argv) {
  using namespace corvid::pbs;
  benchmark::Initialize(&argc, argv);
  benchmark::RegisterBenchmark("BM_ImageBackup", BM_ImageBackup)
      ->Iterations(EnvInt("CORVID_BENCH_ROUNDS", 3))
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_client.empty()) return 0;
  std::vector<double> ratios;
  for (size_t i = 0; i < g_client.size(); ++i) ratios.push_back(g_client[i] / g_reference[i]);
  const int w = defaultUploadConcurrency();
  const long bound_kib = ((2L * w + 1) * 4 + w * 4) * 1024;
  std::printf("image backup %.2f s, zstd -1 -T0 + sha256 %.2f s: ratio %.2f (goal <= 1.3)\n", Median(g_client),
              Median(g_reference), Median(ratios));
  std::printf("peak memory growth %ld KiB, pipeline bound %ld KiB (%d upload streams): %s\n", g_rss_growth_kib,
              bound_kib, w, g_rss_growth_kib <= bound_kib + 16 * 1024 ? "within" : "ABOVE");
  (void)corvid::sys::RemoveAll(TheSetup().root);
  return 0;
}
