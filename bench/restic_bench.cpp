// Cost of the restic driver: a folder backup through Client::Backup (JSON
// parsing, status throttling, both job logs) against the same "restic backup"
// started directly with its output thrown away. Each round backs up the same
// folder into two fresh repositories, alternating which goes first, so that
// a changing machine load hits both sides alike. The median of the per-round
// ratios is printed at the end (target: <= 1.05).
//
//   restic_bench [--benchmark_...]     (needs restic >= 0.17 on PATH)
//   CORVID_BENCH_ROUNDS=N              rounds (default 9)
//   CORVID_BENCH_DATA_MIB=N            size of the folder (default 64)
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/benchkit.h"
#include "sys/files.h"
#include "sys/process.h"
#include "restic/client.h"
#include "testing/noise.h"

namespace corvid::restic {
namespace {

using benchkit::Die;
using benchkit::EnvInt;
using benchkit::Seconds;
using testkit::Noise;

struct Setup {
  std::string root;
  std::string data;
  std::string bin;
};

Setup& TheSetup() {
  static Setup s = [] {
    Setup st;
    st.bin = benchkit::Tool("restic");
    st.root = benchkit::TempRoot("restic-bench");
    st.data = st.root + "/data";
    // A folder like a small server's: some large files, many small ones.
    int mib = EnvInt("CORVID_BENCH_DATA_MIB", 64);
    for (int i = 0; i < mib / 2; ++i) {
      if (!sys::MkdirAll(st.data + "/big", 0755)) Die("mkdir");
      if (!sys::WriteFile(st.data + "/big/f" + std::to_string(i), Noise(2 << 20, i))) Die("write");
    }
    for (int i = 0; i < 1000; ++i) {
      std::string dir = st.data + "/small/d" + std::to_string(i % 20);
      if (!sys::MkdirAll(dir, 0755)) Die("mkdir");
      if (!sys::WriteFile(dir + "/f" + std::to_string(i), Noise(1024 + i, 100000 + i))) Die("write");
    }
    return st;
  }();
  return s;
}

// A fresh repository; made outside the measured time.
Repo FreshRepo(Client& client, int n) {
  Repo repo{.Location = TheSetup().root + "/repo" + std::to_string(n), .Password = "bench password", .Env = {},
            .Options = {}};
  (void)sys::RemoveAll(repo.Location);
  auto r = client.Init(Context::Background(), repo);
  if (!r) Die(r.error().message());
  return repo;
}

std::vector<std::string> BackupArgs() {
  return {"backup", "--tag", "item:bench", "--", TheSetup().data};
}

double DriverBackup(Client& client, const Repo& repo) {
  auto log = sys::File::Create(TheSetup().root + "/job.log", 0600);
  auto raw = sys::File::Create(TheSetup().root + "/job.full.log", 0600);
  if (!log || !raw) Die("log files");
  client.LogWriter = &*log;
  client.RawLogWriter = &*raw;
  uint64_t statuses = 0;
  auto start = std::chrono::steady_clock::now();
  auto r = client.Backup(Context::Background(), repo, {.Paths = {TheSetup().data}, .Tags = {"item:bench"}, .OnStatus = [&](const StatusEvent&) { ++statuses; }});
  double t = Seconds(std::chrono::steady_clock::now() - start).count();
  client.LogWriter = nullptr;
  client.RawLogWriter = nullptr;
  if (r.err) Die(r.err->message());
  benchmark::DoNotOptimize(statuses);
  return t;
}

double DirectBackup(const Client& client, const Repo& repo) {
  std::vector<std::string> args = {"--json", "--retry-lock=2m"};
  for (const auto& a : BackupArgs()) args.push_back(a);
  return benchkit::TimeCommand(sys::Command{.path = client.Bin, .args = args, .env = client.environment(repo)});
}

benchkit::Rounds g_rounds;  // driver against direct restic

void BM_FolderBackup(benchmark::State& state) {
  auto client = NewClient(TheSetup().bin, TheSetup().root + "/cache");
  if (!client) Die(client.error().message());
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Repo a = FreshRepo(*client, 2 * round);
    Repo b = FreshRepo(*client, 2 * round + 1);
    state.ResumeTiming();
    state.SetIterationTime(g_rounds.Run([&] { return DriverBackup(*client, a); },
                                        [&] { return DirectBackup(*client, b); }));
    state.PauseTiming();
    (void)sys::RemoveAll(a.Location);
    (void)sys::RemoveAll(b.Location);
    state.ResumeTiming();
    ++round;
  }
}

}  // namespace
}  // namespace corvid::restic

int main(int argc, char** argv) {
  using namespace corvid::restic;
  corvid::benchkit::RegisterRounds("BM_FolderBackup/driver", BM_FolderBackup, 9);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_rounds.empty()) {
    g_rounds.PrintEach("driver", "direct");
    const double driver = g_rounds.MedianMine(), direct = g_rounds.MedianReference();
    std::printf("folder backup, %zu rounds: median driver %.3f s, median direct restic %.3f s (ratio %.3f)\n",
                g_rounds.size(), driver, direct, driver / direct);
    std::printf("median of per-round ratios driver/direct: %.3f (target <= 1.05)\n", g_rounds.MedianRatio());
    (void)corvid::sys::RemoveAll(TheSetup().root);
  }
  return 0;
}
