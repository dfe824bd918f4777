// One file out of a big directory archive on a backup server:
//
//  - BM_RestoreOneFile: a 1 GiB tree of random files with one 1 MiB file in
//    the middle, backed up once as a pxar archive with its file list to the
//    test server on loopback; then the engine's backup-server file restore
//    (the job kind itself, through a minimal JobKit) restores only that
//    file into a new folder. Counted: the chunk fetches of each restore
//    (the server's request log). Goal: at most 3, whatever the archive's
//    size; the archive's own chunk count is printed beside it.
//
//   pbs_filerestore_bench [--benchmark_...]
//   CORVID_BENCH_TREE_MIB=N   size of the tree (default 1024)
//   CORVID_BENCH_CPUS=a,b     CPUs to run on (default: the first two allowed)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/benchkit.h"
#include "engine/pbsjobs.h"
#include "pbs/client.h"
#include "sys/files.h"
#include "testing/pbsserver/shared.h"

namespace corvid::engine {
namespace {

using benchkit::Die;
using benchkit::EnvInt;

// The services the restore uses: the server's settings and the reader
// opening; no logs, no rows.
class BenchKit final : public JobKit {
 public:
  explicit BenchKit(pbs::Config cfg, std::string work) : cfg_(std::move(cfg)), work_(std::move(work)) {}
  jobLog openJobLog(const std::string&) override { return jobLog(); }
  void progress(const Progress&) override {}
  std::unique_ptr<rateMeter> newRateMeter() const override {
    return std::make_unique<rateMeter>(std::chrono::milliseconds(400), 0.4, [] { return Clock::now(); });
  }
  Time now() const override { return Time::Now(); }
  Result<Releaser> lockVault(const Context&, const Uuid&) override { return Releaser(); }
  Result<model::ProtectedItem> item(const Uuid&) override { return Unexpected(Error("kein Eintrag")); }
  Result<model::Vault> vault(const Uuid&) override { return Unexpected(Error("kein Speicherziel")); }
  Result<RepoAccess> repoFor(const Context&, const model::Vault&) override {
    return Unexpected(Error("kein restic"));
  }
  Result<pbs::Config> pbsConfig(const model::Vault&) override { return cfg_; }
  Result<void> pbsOpenRead(pbs::Client& client, const std::string& type, const std::string& id,
                           int64_t time) override {
    CORVID_TRY(client.OpenReader(type, id, time));
    CORVID_TRY(client.DownloadFile(std::string(pbs::kManifestName)));
    return {};
  }
  std::string pbsCbtRoot(const Uuid&) const override { return work_; }
  std::string workDir() const override { return work_; }
  Clock::time_point clock() const override { return Clock::now(); }
  std::shared_ptr<Writer> appendLog(const std::string&) override { return nullptr; }
  diskimage::LiveVolumes& liveVolumes() override { return diskimage::PlatformVolumes(); }
  usn::Journal& changeJournal() override { return usn::PlatformJournal(); }

 private:
  pbs::Config cfg_;
  std::string work_;
};

struct Setup {
  std::string root;
  pbs::Config cfg;
  std::string snapshot;
  std::string one;  // the 1 MiB file's content
  size_t archive_chunks = 0;
};

Setup& TheSetup() {
  static Setup s = [] {
    Setup st;
    st.root = benchkit::TempRoot("pbs-restore-bench");
    testkit::SharedPbs& srv = testkit::SharedPbsServer();
    st.cfg = pbs::Config{.Host = "127.0.0.1",
                         .Port = srv.server->port(),
                         .Datastore = srv.server->options().datastore,
                         .AuthID = srv.server->options().auth_id,
                         .Secret = srv.server->options().secret,
                         .Fingerprint = srv.pki.fingerprint};
    // 8 MiB random files around one 1 MiB file ("m-one.bin" sorts into the
    // middle of the listing).
    const int64_t total = int64_t{EnvInt("CORVID_BENCH_TREE_MIB", 1024)} << 20;
    const std::string tree = st.root + "/tree";
    if (!sys::MkdirAll(tree, 0755)) Die("mkdir");
    uint64_t x = 0x9E3779B97F4A7C15ull;
    std::string buf(8u << 20, '\0');
    const int files = static_cast<int>(std::max<int64_t>(2, (total - (1 << 20)) / static_cast<int64_t>(buf.size())));
    for (int i = 0; i < files; ++i) {
      benchkit::FillNoise(buf, x);
      const std::string name = (i < files / 2 ? "a-" : "z-") + std::to_string(i) + ".bin";
      if (!sys::WriteFile(tree + "/" + name, buf, 0644)) Die("write");
    }
    st.one.resize(1u << 20);
    benchkit::FillNoise(st.one, x);
    if (!sys::WriteFile(tree + "/m-one.bin", st.one, 0644)) Die("write");

    pbs::Client c(st.cfg);
    auto op = c.WithOpContext(Context::Background());
    if (auto r = c.Connect("host", "big", 1700000000); !r) Die(r.error().message());
    pbs::DirectoryUploadResult r = c.BackupDirectory(Context::Background(), tree, "tree.pxar.didx");
    if (r.err) Die(r.err->message());
    if (auto u = c.UploadFileList("tree", r.files); !u) Die(u.error().message());
    if (auto fin = c.FinishSnapshot(); !fin) Die(fin.error().message());
    (void)c.Close();
    (void)sys::RemoveAll(tree);
    st.archive_chunks = static_cast<size_t>(r.stats.ChunkCount);
    st.snapshot = "host/big/1700000000";
    return st;
  }();
  return s;
}

std::vector<size_t> g_fetches;

void BM_RestoreOneFile(benchmark::State& state) {
  Setup& st = TheSetup();
  BenchKit kit(st.cfg, st.root);
  int round = 0;
  for (auto _ : state) {
    const std::string target = st.root + "/out" + std::to_string(round++);
    testkit::SharedPbsServer().server->ClearRequests();
    model::JobRecord rec;
    rec.ID = "bench";
    bool ok = false;
    FinishFunc finish = [&ok](const std::string& status, const std::string& text) {
      ok = status == "success";
      if (!ok) std::fprintf(stderr, "restore: %s %s\n", status.c_str(), text.c_str());
    };
    const auto start = std::chrono::steady_clock::now();
    auto r = pbsjobs::restorePBSFiles(kit, Context::Background(), rec, finish, model::Vault{},
                                      RestoreRequest{.SnapshotID = st.snapshot,
                                                     .Includes = {"/tree/m-one.bin"},
                                                     .Target = target});
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!r || !ok) Die("restore failed");
    if (sys::ReadFile(target + "/tree/m-one.bin").value_or("") != st.one) Die("restored file differs");
    size_t fetched = 0;
    for (const auto& q : testkit::SharedPbsServer().server->Requests()) {
      if (q.method == "GET" && q.path == "/chunk") ++fetched;
    }
    g_fetches.push_back(fetched);
    (void)sys::RemoveAll(target);
  }
  state.counters["chunk_fetches"] = static_cast<double>(g_fetches.back());
}

}  // namespace
}  // namespace corvid::engine

int main(int argc, char** argv) {
  const std::string cpus = corvid::benchkit::PinToCPUs(corvid::benchkit::EnvString("CORVID_BENCH_CPUS"), 2);
  std::printf("CPUs: %s\n", cpus.c_str());
  benchmark::Initialize(&argc, argv);
  benchmark::RegisterBenchmark("BM_RestoreOneFile", corvid::engine::BM_RestoreOneFile)
      ->Iterations(3)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto& st = corvid::engine::TheSetup();
  const size_t worst = *std::max_element(corvid::engine::g_fetches.begin(), corvid::engine::g_fetches.end());
  std::printf("one 1 MiB file out of a %d MiB archive of %zu chunks: at most %zu chunk fetches (goal <= 3): %s\n",
              corvid::benchkit::EnvInt("CORVID_BENCH_TREE_MIB", 1024), st.archive_chunks, worst,
              worst <= 3 ? "met" : "MISSED");
  (void)corvid::sys::RemoveAll(st.root);
  return 0;
}
