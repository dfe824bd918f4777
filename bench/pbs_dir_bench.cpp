// Directory archives of the backup-server client:
//
//  - BM_DirectoryBackup and BM_DirectoryBackup20k: a 1 GiB tree (half random,
//    half text; 4096 files in 32 folders, or 20000 files in 160 folders)
//    backed up with Client::BackupDirectory to the test server on loopback,
//    against `tar -cf - tree | zstd -1 -T0` of the same tree. The client runs
//    as a process of its own (this program, started with --client-backup),
//    so that its wall time, CPU time and peak resident memory are its alone;
//    the server is a third process, on CPUs outside the measured pair when
//    the machine has any. Each round uses a fresh snapshot group
//    (nothing to reuse); the sides alternate which goes first. Goal: median
//    ratio <= 1.3 on 20000 files, peak memory of the client <= 128 MiB.
//  - BM_ManyFiles: a tree of many empty files, for the memory growth per
//    file (only the file list should grow with the number of files).
//  - BM_Chunker: the content-defined chunker over 1 GiB in memory against
//    `openssl dgst -sha256` of the same bytes. Goal: the chunker is faster.
//
//   pbs_dir_bench [--benchmark_...]
//   CORVID_BENCH_ROUNDS=N        rounds (default 3)
//   CORVID_BENCH_TREE_MIB=N      size of the trees and of the chunker data (default 1024)
//   CORVID_BENCH_MANY_FILES=N    files of the many-files tree (default 100000)
//   CORVID_BENCH_CPUS=4,5        CPUs to pin to (default: the first 2 this process may use; "all": no pinning)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/benchkit.h"
#include "pbs/chunker.h"
#include "pbs/client.h"
#include "sys/files.h"
#include "sys/process.h"
#include "testing/pbsserver/process.h"

namespace corvid::pbs {
namespace {

using benchkit::Die;
using benchkit::EnvInt;
using benchkit::FillNoise;
using benchkit::PeakRssKiB;
using benchkit::Seconds;

// Words picked at random: text that compresses like text.
void FillText(std::string& buf, uint64_t& x) {
  static const char* words[] = {"backup ", "archive ", "chunk ", "server ", "folder ", "file ", "index ", "\n"};
  size_t i = 0;
  while (i < buf.size()) {
    const char* w = words[benchkit::NextXorshift(x) % 8];
    for (; *w != '\0' && i < buf.size(); ++w) buf[i++] = *w;
  }
}

struct Tree {
  std::string path;
  int files = 0;
  int64_t bytes = 0;
};

// folders x per_folder files sharing total bytes; even folders random,
// odd ones text.
Tree MakeTree(const std::string& path, int folders, int per_folder, int64_t total) {
  Tree t{path, folders * per_folder, 0};
  const size_t per_file = static_cast<size_t>(total / t.files);
  std::string buf(per_file, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (int d = 0; d < folders; ++d) {
    const std::string dir = path + "/dir" + std::to_string(d);
    if (!sys::MkdirAll(dir, 0755)) Die("mkdir " + dir);
    for (int f = 0; f < per_folder; ++f) {
      if (d % 2 == 0) {
        FillNoise(buf, x);
      } else {
        FillText(buf, x);
      }
      if (!sys::WriteFile(dir + "/file" + std::to_string(f), buf, 0644)) Die("write tree");
      t.bytes += static_cast<int64_t>(buf.size());
    }
  }
  return t;
}

struct Setup {
  std::string root;
  Tree tree, tree20k;
  testkit::PbsServerProcess server;
  std::string tar, zstd, openssl;
};

Setup& TheSetup() {
  static Setup s = [] {
    Setup st;
    st.root = benchkit::TempRoot("pbs-dir-bench");
    st.tar = benchkit::Tool("tar");
    st.zstd = benchkit::Tool("zstd");
    st.openssl = benchkit::Tool("openssl");
    const int64_t total = int64_t{EnvInt("CORVID_BENCH_TREE_MIB", 1024)} << 20;
    st.tree = MakeTree(st.root + "/tree", 32, 128, total);
    st.tree20k = MakeTree(st.root + "/tree20k", 160, 125, total);
    auto server = testkit::StartPbsServerProcess(
        std::string(CORVID_BINARY_DIR) + "/testing/pbsserver/pbs-test-server", st.root + "/server");
    if (!server) Die(server.error().message());
    st.server = std::move(*server);
    return st;
  }();
  return s;
}

// The client side of one backup, in a process of its own:
//   --client-backup PORT FINGERPRINT AUTH-ID SECRET STORE DIR GROUP
int ClientMain(char** argv) {
  const Config cfg{.Host = "127.0.0.1",
                   .Port = std::atoi(argv[2]),
                   .Datastore = argv[6],
                   .AuthID = argv[4],
                   .Secret = argv[5],
                   .Fingerprint = argv[3]};
  Client c(cfg);
  if (auto r = c.Connect("host", argv[8], 1700000000); !r) Die(r.error().message());
  DirectoryUploadResult r = c.BackupDirectory(Context::Background(), argv[7], "tree.pxar.didx");
  if (r.err) Die(r.err->message());
  if (auto u = c.UploadFileList("tree", r.files); !u) Die(u.error().message());
  if (auto fin = c.FinishSnapshot(); !fin) Die(fin.error().message());
  (void)c.Close();
  return 0;
}

// Wall and CPU seconds and peak resident memory of one process.
struct Cost {
  double wall = 0;
  double cpu = 0;
  long rss_kib = 0;
  long page_faults = 0;
};

// The process's costs as Reap found them; wall time is the caller's.
Cost CostOf(const benchkit::Ended& e) { return Cost{0, e.cpu, e.rss_kib, e.page_faults}; }

int g_round = 0;

struct Case {
  benchkit::Rounds rounds;  // client against tar | zstd
  std::vector<Cost> client, zstd;
};

Cost ClientBackup(const std::string& dir) {
  Setup& st = TheSetup();
  const Config& cfg = st.server.config;
  const std::string err = st.root + "/client.err";
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = benchkit::Spawn({.path = "/proc/self/exe",
                                     .args = {"--client-backup", std::to_string(cfg.Port), cfg.Fingerprint, cfg.AuthID,
                                              cfg.Secret, cfg.Datastore, dir, "tree" + std::to_string(g_round++)},
                                     .err_file = err});
  Cost c = CostOf(benchkit::Reap(pid, "client backup", err));
  c.wall = Seconds(std::chrono::steady_clock::now() - start).count();
  return c;
}

// tar | zstd, zstd's output thrown away; the CPU time of both, zstd's memory.
Cost TarZstd(const std::string& dir) {
  Setup& st = TheSetup();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) Die("pipe");
  const auto start = std::chrono::steady_clock::now();
  const std::string parent = dir.substr(0, dir.rfind('/'));
  const std::string name = dir.substr(dir.rfind('/') + 1);
  const pid_t a = benchkit::Spawn({.path = st.tar, .args = {"-cf", "-", "-C", parent, name}, .out_fd = fds[1]});
  const pid_t b = benchkit::Spawn({.path = st.zstd, .args = {"-1", "-T0", "-q", "-c"}, .in_fd = fds[0]});
  ::close(fds[0]);
  ::close(fds[1]);
  const Cost ca = CostOf(benchkit::Reap(a, "tar"));
  Cost cb = CostOf(benchkit::Reap(b, "zstd"));
  cb.wall = Seconds(std::chrono::steady_clock::now() - start).count();
  cb.cpu += ca.cpu;
  return cb;
}

Case g_tree, g_tree20k;

void RunCase(benchmark::State& state, Case& c, const Tree& tree) {
  for (auto _ : state) {
    state.SetIterationTime(c.rounds.Run(
        [&] {
          c.client.push_back(ClientBackup(tree.path));
          return c.client.back().wall;
        },
        [&] {
          c.zstd.push_back(TarZstd(tree.path));
          return c.zstd.back().wall;
        }));
  }
  state.SetBytesProcessed(state.iterations() * tree.bytes);
}

void BM_DirectoryBackup(benchmark::State& state) { RunCase(state, g_tree, TheSetup().tree); }
void BM_DirectoryBackup20k(benchmark::State& state) { RunCase(state, g_tree20k, TheSetup().tree20k); }

long g_many_growth_kib = 0;
size_t g_many_entries = 0;

void BM_ManyFiles(benchmark::State& state) {
  Setup& st = TheSetup();
  const int n = EnvInt("CORVID_BENCH_MANY_FILES", 100000);
  const std::string dir = st.root + "/many";
  if (!sys::IsDirectory(dir)) {
    for (int i = 0; i < n; ++i) {
      const std::string sub = dir + "/d" + std::to_string(i / 1000);
      if (i % 1000 == 0 && !sys::MkdirAll(sub, 0755)) Die("mkdir");
      const int fd = ::open((sub + "/empty-file-" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) Die("create");
      ::close(fd);
    }
  }
  for (auto _ : state) {
    Client c(st.server.config);
    const long before = PeakRssKiB();
    const auto start = std::chrono::steady_clock::now();
    if (auto r = c.Connect("host", "many" + std::to_string(g_round++), 1700000000); !r) Die(r.error().message());
    DirectoryUploadResult r = c.BackupDirectory(Context::Background(), dir, "tree.pxar.didx");
    if (r.err) Die(r.err->message());
    if (auto u = c.UploadFileList("tree", r.files); !u) Die(u.error().message());
    if (auto fin = c.FinishSnapshot(); !fin) Die(fin.error().message());
    (void)c.Close();
    state.SetIterationTime(Seconds(std::chrono::steady_clock::now() - start).count());
    g_many_growth_kib = PeakRssKiB() - before;
    g_many_entries = r.files.size();
  }
}

benchkit::Rounds g_chunker;  // chunker against openssl dgst

void BM_Chunker(benchmark::State& state) {
  Setup& st = TheSetup();
  const size_t size = static_cast<size_t>(EnvInt("CORVID_BENCH_TREE_MIB", 1024)) << 20;
  static std::string data = [&] {
    std::string d(size, '\0');
    uint64_t x = 0x1234567ull;
    FillNoise(d, x);
    return d;
  }();
  const std::string file = st.root + "/chunker.bin";
  if (!sys::PathExists(file) && !sys::WriteFile(file, data, 0600)) Die("write chunker data");
  auto chunk_all = [] {
    const auto start = std::chrono::steady_clock::now();
    Chunker c;
    size_t cuts = 0;
    for (size_t at = 0; at < data.size(); at += 256u << 10) {
      std::string_view piece = std::string_view(data).substr(at, 256u << 10);
      while (!piece.empty()) {
        const size_t n = c.scan(piece);
        if (n == 0) break;
        ++cuts;
        piece.remove_prefix(n);
      }
    }
    benchmark::DoNotOptimize(cuts);
    return Seconds(std::chrono::steady_clock::now() - start).count();
  };
  auto sha = [&] { return benchkit::TimeCommand(sys::Command{.path = st.openssl, .args = {"dgst", "-sha256", file}}); };
  for (auto _ : state) state.SetIterationTime(g_chunker.Run(chunk_all, sha));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

void Report(const char* label, const Case& c, const Tree& tree, bool goals) {
  if (c.rounds.empty()) return;
  std::printf("directory backup, %d files / %lld MiB:\n", tree.files, static_cast<long long>(tree.bytes >> 20));
  for (size_t i = 0; i < c.client.size(); ++i) {
    std::printf("  round %zu: client %.2f s (cpu %.2f s, peak %ld MiB, %ld page faults), tar | zstd -1 -T0 %.2f s "
                "(cpu %.2f s, zstd peak %ld MiB)\n",
                i + 1, c.client[i].wall, c.client[i].cpu, c.client[i].rss_kib >> 10, c.client[i].page_faults,
                c.zstd[i].wall, c.zstd[i].cpu, c.zstd[i].rss_kib >> 10);
  }
  long peak = 0, zpeak = 0;
  for (const auto& x : c.client) peak = std::max(peak, x.rss_kib);
  for (const auto& x : c.zstd) zpeak = std::max(zpeak, x.rss_kib);
  // CPU seconds too: the server shares the CPUs and the machine may be
  // busy, and the client's own CPU time is what it costs wherever it runs.
  std::vector<double> cpu_ratios;
  for (size_t i = 0; i < c.client.size(); ++i) cpu_ratios.push_back(c.client[i].cpu / c.zstd[i].cpu);
  std::printf("%s: directory backup %.2f s, tar | zstd -1 -T0 %.2f s: ratio %.2f%s; client CPU / tar+zstd CPU %.2f; "
              "client peak memory %ld MiB%s (zstd %ld MiB)\n",
              label, c.rounds.MedianMine(), c.rounds.MedianReference(), c.rounds.MedianRatio(),
              goals ? " (goal <= 1.3)" : "", benchkit::Median(cpu_ratios), peak >> 10,
              goals ? " (goal <= 128 MiB)" : "", zpeak >> 10);
}

}  // namespace
}  // namespace corvid::pbs

int main(int argc, char** argv) {
  using namespace corvid::pbs;
  if (argc == 9 && std::string(argv[1]) == "--client-backup") return ClientMain(argv);
  // The server stands in for a machine of its own: its cost (TLS, digest
  // checks, chunk files) is not the client's.
  const auto [cpus, apart] = corvid::benchkit::PinBesidePeer(corvid::benchkit::EnvString("CORVID_BENCH_CPUS"), 2,
                                                              [] { TheSetup(); });
  std::printf("pinned to CPUs %s; %s\n", cpus.c_str(),
              apart ? "the server runs on the others" : "the server shares them (no other CPU)");
  benchmark::Initialize(&argc, argv);
  // The many-files run measures the growth of this process's peak memory:
  // it goes first, and the chunker's 1 GiB buffer last.
  benchmark::RegisterBenchmark("BM_ManyFiles", BM_ManyFiles)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  corvid::benchkit::RegisterRounds("BM_DirectoryBackup", BM_DirectoryBackup, 3);
  corvid::benchkit::RegisterRounds("BM_DirectoryBackup20k", BM_DirectoryBackup20k, 3);
  corvid::benchkit::RegisterRounds("BM_Chunker", BM_Chunker, 3);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Report("4096 files", g_tree, TheSetup().tree, false);
  Report("20000 files", g_tree20k, TheSetup().tree20k, true);
  if (g_many_entries > 0) {
    std::printf("%zu entries of empty files: peak memory growth %ld KiB, %.0f bytes per entry (the file list)\n",
                g_many_entries, g_many_growth_kib, g_many_growth_kib * 1024.0 / static_cast<double>(g_many_entries));
  }
  if (!g_chunker.empty()) {
    std::printf("chunker %.2f s, openssl dgst -sha256 %.2f s: ratio %.2f (goal < 1)\n", g_chunker.MedianMine(),
                g_chunker.MedianReference(), g_chunker.MedianRatio());
  }
  (void)corvid::sys::RemoveAll(TheSetup().root);
  return 0;
}
