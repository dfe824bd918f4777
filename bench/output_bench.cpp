// The console's image restore into a named FIFO against the same restore
// into a pipe: `corvid-cli imgcbt-restore STORE IMAGE fifo` read by `cat
// fifo`, against `corvid-cli imgcbt-restore STORE IMAGE /dev/stdout | cat`,
// both whole processes started here, the readers writing to /dev/null. The
// image is a thin 1 GiB disk (4 MiB of data, zeros after it, as VM disks
// mostly are) in a local chunk store in the page cache, so the figure is
// what the output itself costs. Rounds alternate which side goes first;
// prints the median ratio of wall times (goal <= 1.15) and of CPU times.
//
//   taskset -c 2,3 output_bench [--benchmark_...]
//   CORVID_BENCH_ROUNDS=N      rounds (default 9)
//   CORVID_BENCH_IMAGE_MIB=N   the image's size (default 1024)
//   CORVID_BENCH_DIR=PATH      where the store goes (default $TMPDIR)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/benchkit.h"
#include "crypto/crypto.h"
#include "imgstore/store.h"
#include "sys/files.h"
#include "testing/noise.h"

namespace corvid {
namespace {

using benchkit::Die;
using benchkit::Seconds;

constexpr const char* kKeyText = "output bench";
constexpr const char* kImage = "img-B-1";

std::string root;
std::string cli;
std::string cat;
std::vector<std::string> env;
int64_t image_bytes = 0;
benchkit::CostRounds rounds;  // into a FIFO against into a pipe

// The thin image in a store of the console's local chunk-store commands.
void MakeStore(const std::string& store, int64_t mib) {
  auto s = imgstore::Store::New(store, crypto::Sha256(kKeyText));
  if (!s) Die(s.error().message());
  imgstore::Index idx;
  idx.Item = "cli";
  idx.Volume = "B";
  idx.VolumeSize = mib << 20;
  auto put = s->Put(testkit::Noise(imgstore::kChunkSize, 1));
  if (!put) Die(put.error().message());
  idx.Chunks.push_back(put->digest);
  idx.Chunks.resize(static_cast<size_t>(idx.VolumeSize / static_cast<int64_t>(imgstore::kChunkSize)));
  benchkit::Check(s->WriteIndex(kImage, idx), "write the index");
  image_bytes = idx.VolumeSize;
}

benchkit::ProcessCost IntoFifo() {
  const std::string fifo = root + "/fifo";
  ::unlink(fifo.c_str());
  if (::mkfifo(fifo.c_str(), 0600) != 0) Die(std::string("mkfifo: ") + std::strerror(errno));
  const auto start = std::chrono::steady_clock::now();
  const pid_t reader = benchkit::Spawn({.path = cat, .args = {fifo}});
  const pid_t writer = benchkit::Spawn({.path = cli,
                                        .args = {"imgcbt-restore", root + "/store", kImage, fifo},
                                        .env = env,
                                        .err_file = root + "/fifo.err"});
  const benchkit::Ended w = benchkit::Reap(writer, "imgcbt-restore into a FIFO", root + "/fifo.err");
  benchkit::Reap(reader, "cat fifo");
  return {.wall = Seconds(std::chrono::steady_clock::now() - start).count(), .cpu = w.cpu};
}

benchkit::ProcessCost IntoPipe() {
  int p[2] = {-1, -1};
  if (::pipe2(p, O_CLOEXEC) != 0) Die(std::string("pipe: ") + std::strerror(errno));
  const auto start = std::chrono::steady_clock::now();
  const pid_t reader = benchkit::Spawn({.path = cat, .in_fd = p[0]});
  const pid_t writer = benchkit::Spawn({.path = cli,
                                        .args = {"imgcbt-restore", root + "/store", kImage, "/dev/stdout"},
                                        .env = env,
                                        .out_fd = p[1],
                                        .err_file = root + "/pipe.err"});
  ::close(p[0]);
  ::close(p[1]);
  const benchkit::Ended w = benchkit::Reap(writer, "imgcbt-restore into a pipe", root + "/pipe.err");
  benchkit::Reap(reader, "cat (reader)");
  return {.wall = Seconds(std::chrono::steady_clock::now() - start).count(), .cpu = w.cpu};
}

void BM_FifoVsPipe(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(rounds.Run(IntoFifo, IntoPipe).wall);
  state.SetBytesProcessed(state.iterations() * image_bytes);
}

}  // namespace
}  // namespace corvid

int main(int argc, char** argv) {
  using namespace corvid;
  cli = std::string(CORVID_BINARY_DIR) + "/cmd/corvid-cli/corvid-cli";
  if (::access(cli.c_str(), X_OK) != 0) Die(cli + " is not built");
  cat = benchkit::Tool("cat");
  root = benchkit::TempRoot("output-bench");
  env = sys::Environ();
  env.push_back("KESTREL_HOME=" + root + "/home");
  env.push_back(std::string("CORVID_IMGCBT_KEY=") + kKeyText);
  MakeStore(root + "/store", benchkit::EnvInt("CORVID_BENCH_IMAGE_MIB", 1024));
  (void)IntoPipe();  // the store into the page cache, the home made
  benchmark::Initialize(&argc, argv);
  benchkit::RegisterRounds("BM_FifoVsPipe", BM_FifoVsPipe, 9);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!rounds.empty()) {
    rounds.PrintEach("into a FIFO", "into a pipe");
    std::printf("imgcbt-restore of a %.2f GiB thin image: into a FIFO read by cat %.3f s (cpu %.3f s), into "
                "/dev/stdout | cat %.3f s (cpu %.3f s); ratio %.2f (goal <= 1.15), cpu ratio %.2f\n",
                static_cast<double>(image_bytes) / (1 << 30), rounds.Median(true, &benchkit::ProcessCost::wall),
                rounds.Median(true, &benchkit::ProcessCost::cpu), rounds.Median(false, &benchkit::ProcessCost::wall),
                rounds.Median(false, &benchkit::ProcessCost::cpu), rounds.MedianRatio(&benchkit::ProcessCost::wall),
                rounds.MedianRatio(&benchkit::ProcessCost::cpu));
  }
  (void)sys::RemoveAll(root);
  return 0;
}
