// The raw image stream of a half-full 2 GiB NTFS volume through a pipe
// against `cat` of the same image through the same kind of pipe, from a warm
// page cache. On both sides the pipe is read by `cat` into /dev/null, the
// way a backup tool reads the stream on its standard input; the reference
// `cat` and the readers are started here with posix_spawn. StreamImage reads
// only the used half and writes zeros for the rest. Rounds alternate which
// side goes first; prints the median ratio of wall times (goal <= 1.1 on two
// cores: taskset -c 0,1) and the growth of the peak resident memory.
//
//   stream_bench [--benchmark_...]   (needs ntfs-3g and the ntfs-fixture program)
//   CORVID_BENCH_IMAGE=PATH          stream this volume image instead
//   CORVID_BENCH_ROUNDS=N            rounds (default 9)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/context.h"
#include "bench/benchkit.h"
#include "diskimage/volume.h"
#include "sys/files.h"
#include "testing/ntfs/ntfs_fixtures.h"

namespace corvid::diskimage {
namespace {

using benchkit::Die;
using benchkit::PeakRssKiB;
using benchkit::Seconds;

std::string image;
std::string cat;
int64_t volume_size = 0;
int64_t used_bytes = 0;
long rss_growth_kib = 0;
benchkit::Rounds rounds;  // StreamImage | cat against cat image | cat

struct Pipe {
  Pipe() {
    if (::pipe2(fd, O_CLOEXEC) != 0) Die(std::string("pipe: ") + std::strerror(errno));
  }
  int fd[2] = {-1, -1};
};

double StreamRound() {
  const long before = PeakRssKiB();
  const auto start = std::chrono::steady_clock::now();
  Pipe p;
  const pid_t reader = benchkit::Spawn({.path = cat, .in_fd = p.fd[0]});
  ::close(p.fd[0]);
  sys::File out(p.fd[1], "pipe");
  auto src = OpenVolumeFile(image);
  if (!src) Die(src.error().message());
  if (auto ok = src->StreamImage(Context::Background(), out); !ok) Die(ok.error().message());
  if (auto ok = out.Close(); !ok) Die(ok.error().message());
  benchkit::Reap(reader, "cat (reader)");
  const double t = Seconds(std::chrono::steady_clock::now() - start).count();
  volume_size = src->VolumeSize();
  used_bytes = src->UsedBytes();
  rss_growth_kib = std::max(rss_growth_kib, PeakRssKiB() - before);
  return t;
}

double CatRound() {
  const auto start = std::chrono::steady_clock::now();
  Pipe p;
  const pid_t reader = benchkit::Spawn({.path = cat, .in_fd = p.fd[0]});
  const pid_t writer = benchkit::Spawn({.path = cat, .args = {image}, .out_fd = p.fd[1]});
  ::close(p.fd[0]);
  ::close(p.fd[1]);
  benchkit::Reap(writer, "cat (image)");
  benchkit::Reap(reader, "cat (reader)");
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

void BM_StreamVsCat(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(rounds.Run(StreamRound, CatRound));
  state.SetBytesProcessed(state.iterations() * volume_size);
}

}  // namespace
}  // namespace corvid::diskimage

int main(int argc, char** argv) {
  using namespace corvid::diskimage;
  cat = corvid::benchkit::Tool("cat");
  image = corvid::benchkit::EnvString("CORVID_BENCH_IMAGE");
  if (image.empty()) {
    std::fprintf(stderr, "stream_bench: building the half-full 2 GiB volume...\n");
    auto img = corvid::testkit::ntfs::Volume("bench-half");
    if (!img) Die(img.error().message());
    image = *img;
  }
  (void)CatRound();  // brings the image into the page cache
  benchmark::Initialize(&argc, argv);
  corvid::benchkit::RegisterRounds("BM_StreamVsCat", BM_StreamVsCat, 9);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!rounds.empty()) {
    rounds.PrintEach("StreamImage | cat", "cat | cat");
    std::printf("StreamImage | cat: %.3f s for %.2f GiB (%.2f GiB used); cat image | cat: %.3f s; ratio %.2f "
                "(goal <= 1.1); peak memory growth %ld KiB\n",
                rounds.MedianMine(), static_cast<double>(volume_size) / (1 << 30),
                static_cast<double>(used_bytes) / (1 << 30), rounds.MedianReference(), rounds.MedianRatio(),
                rss_growth_kib);
  }
  return 0;
}
