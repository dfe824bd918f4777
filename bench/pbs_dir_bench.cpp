// Directory archives of the backup-server client:
//
//  - BM_DirectoryBackup: a 1 GiB tree (half random, half text, 4096 files
//    in 32 folders) backed up with Client::BackupDirectory to the test
//    server on loopback (its own process, so only the client's memory is
//    measured), against `tar -cf - tree | zstd -1 -T0` of the same tree.
//    Each round uses a fresh snapshot group (nothing to reuse); the sides
//    alternate which goes first. Goal: median ratio <= 1.5.
//  - BM_ManyFiles: a tree of many empty files, for the memory growth per
//    file (only the file list should grow with the number of files).
//  - BM_Chunker: the content-defined chunker over 1 GiB in memory against
//    `openssl dgst -sha256` of the same bytes. Goal: the chunker is faster.
//
//   pbs_dir_bench [--benchmark_...]
//   CORVID_BENCH_ROUNDS=N        rounds (default 3)
//   CORVID_BENCH_TREE_MIB=N      size of the tree and of the chunker data (default 1024)
//   CORVID_BENCH_MANY_FILES=N    files of the many-files tree (default 100000)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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

extern char** environ;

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

struct Setup {
  std::string root;
  std::string tree;
  int64_t tree_bytes = 0;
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
    // 32 folders of 128 files; even folders random, odd ones text.
    const int64_t total = int64_t{EnvInt("CORVID_BENCH_TREE_MIB", 1024)} << 20;
    const size_t per_file = static_cast<size_t>(total / 4096);
    st.tree = st.root + "/tree";
    std::string buf(per_file, '\0');
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (int d = 0; d < 32; ++d) {
      const std::string dir = st.tree + "/dir" + std::to_string(d);
      if (!sys::MkdirAll(dir, 0755)) Die("mkdir " + dir);
      for (int f = 0; f < 128; ++f) {
        if (d % 2 == 0) {
          FillNoise(buf, x);
        } else {
          FillText(buf, x);
        }
        if (!sys::WriteFile(dir + "/file" + std::to_string(f), buf, 0644)) Die("write tree");
        st.tree_bytes += static_cast<int64_t>(buf.size());
      }
    }

    auto server = testkit::StartPbsServerProcess(
        std::string(CORVID_BINARY_DIR) + "/testing/pbsserver/pbs-test-server", st.root + "/server");
    if (!server) Die(server.error().message());
    st.server = std::move(*server);
    return st;
  }();
  return s;
}

long g_rss_growth_kib = 0;
int g_round = 0;

// One backup of dir into a fresh group; the seconds it took.
double ClientBackup(const std::string& dir, const std::string& group, Stats* stats = nullptr,
                    size_t* entries = nullptr) {
  Setup& st = TheSetup();
  Client c(st.server.config);
  const long before = PeakRssKiB();
  const auto start = std::chrono::steady_clock::now();
  if (auto r = c.Connect("host", group, 1700000000); !r) Die(r.error().message());
  DirectoryUploadResult r = c.BackupDirectory(Context::Background(), dir, "tree.pxar.didx");
  if (r.err) Die(r.err->message());
  if (auto u = c.UploadFileList("tree", r.files); !u) Die(u.error().message());
  if (auto fin = c.FinishSnapshot(); !fin) Die(fin.error().message());
  (void)c.Close();
  const double t = Seconds(std::chrono::steady_clock::now() - start).count();
  g_rss_growth_kib = std::max(g_rss_growth_kib, PeakRssKiB() - before);
  if (stats != nullptr) *stats = r.stats;
  if (entries != nullptr) *entries = r.files.size();
  return t;
}

// argv[0] | argv2[0], the second one's output thrown away.
double Pipeline(const std::vector<std::string>& first, const std::vector<std::string>& second) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) Die("pipe");
  auto spawn = [](const std::vector<std::string>& args, int in, int out) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (in >= 0) posix_spawn_file_actions_adddup2(&fa, in, 0);
    if (out >= 0) {
      posix_spawn_file_actions_adddup2(&fa, out, 1);
    } else {
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) Die("spawn " + args[0]);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  };
  const auto start = std::chrono::steady_clock::now();
  const pid_t a = spawn(first, -1, fds[1]);
  const pid_t b = spawn(second, fds[0], -1);
  ::close(fds[0]);
  ::close(fds[1]);
  int sa = 0, sb = 0;
  ::waitpid(a, &sa, 0);
  ::waitpid(b, &sb, 0);
  const double t = Seconds(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(sa) || WEXITSTATUS(sa) != 0 || !WIFEXITED(sb) || WEXITSTATUS(sb) != 0) Die("reference failed");
  return t;
}

double TarZstd() {
  Setup& st = TheSetup();
  return Pipeline({st.tar, "-cf", "-", "-C", st.root, "tree"}, {st.zstd, "-1", "-T0", "-q", "-c"});
}

benchkit::Rounds g_backup;  // client against tar | zstd

void BM_DirectoryBackup(benchmark::State& state) {
  TheSetup();
  for (auto _ : state) {
    const std::string group = "tree" + std::to_string(g_round++);
    state.SetIterationTime(g_backup.Run([&] { return ClientBackup(TheSetup().tree, group); }, TarZstd));
  }
  state.SetBytesProcessed(state.iterations() * TheSetup().tree_bytes);
}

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
    const double t = ClientBackup(dir, "many" + std::to_string(g_round++), nullptr, &g_many_entries);
    state.SetIterationTime(t);
    g_many_growth_kib = g_rss_growth_kib;
    g_rss_growth_kib = 0;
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

}  // namespace
}  // namespace corvid::pbs

int main(int argc, char** argv) {
  using namespace corvid::pbs;
  benchmark::Initialize(&argc, argv);
  // Peak memory is measured as growth of the process's peak: the many-files
  // run goes first, and the chunker's 1 GiB buffer last.
  benchmark::RegisterBenchmark("BM_ManyFiles", BM_ManyFiles)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  corvid::benchkit::RegisterRounds("BM_DirectoryBackup", BM_DirectoryBackup, 3);
  corvid::benchkit::RegisterRounds("BM_Chunker", BM_Chunker, 3);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const long tree_growth = g_rss_growth_kib;
  if (!g_backup.empty()) {
    std::printf("directory backup %.2f s, tar | zstd -1 -T0 %.2f s: ratio %.2f (goal <= 1.5)\n",
                g_backup.MedianMine(), g_backup.MedianReference(), g_backup.MedianRatio());
  }
  if (g_many_entries > 0) {
    std::printf("%zu entries of empty files: peak memory growth %ld KiB, %.0f bytes per entry (the file list)\n",
                g_many_entries, g_many_growth_kib, g_many_growth_kib * 1024.0 / static_cast<double>(g_many_entries));
  }
  if (!g_backup.empty()) {
    // At most W chunks queued and W uploading, each up to 16 MiB, the one
    // being collected, and one encoded chunk per uploader.
    const int w = defaultUploadConcurrency();
    std::printf("1 GiB tree: peak memory growth %ld KiB, pipeline bound %ld KiB (%d upload streams): %s\n",
                tree_growth, (3L * w + 1) * 16 * 1024, w,
                tree_growth <= (3L * w + 1) * 16 * 1024 ? "within" : "ABOVE");
  }
  if (!g_chunker.empty()) {
    std::printf("chunker %.2f s, openssl dgst -sha256 %.2f s: ratio %.2f (goal < 1)\n", g_chunker.MedianMine(),
                g_chunker.MedianReference(), g_chunker.MedianRatio());
  }
  (void)corvid::sys::RemoveAll(TheSetup().root);
  return 0;
}
