// Volume images into the chunk store through the engine's backup job: a
// sparse 2 GiB NTFS volume holding about 1 GiB of files, served as a live
// volume with a scripted change journal.
//
//   BM_FullImage     a full read into an emptied store against
//                    `openssl dgst -sha256` of the image file, alternating
//                    which side goes first (goal <= 1.25 on two cores).
//   BM_Incremental   1 % of the volume written anew (a fresh file named by
//                    the journal), then the job again: it reads only the
//                    chunks that may have changed (goal <= 10 % of the full
//                    run's median).
//   BM_DeepVerify    every chunk of the store read back and checked, the
//                    image of the greatest name reassembled, against
//                    `openssl dgst -sha256` over all chunk files (goal <= 1.5).
//
//   taskset -c 2,3 cbt_bench [--benchmark_...]
//   CORVID_BENCH_ROUNDS=N      rounds of each (default 3)
//   CORVID_BENCH_IMAGE_MIB=N   volume size (default 2048)
//   CORVID_BENCH_FILL_MIB=N    files written onto it (default 1024)
//   CORVID_BENCH_DIR=PATH      where volume and store go (default $TMPDIR)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/benchkit.h"
#include "diskimage/volume.h"
#include "engine/cbtjobs.h"
#include "engine/engine.h"
#include "imgstore/store.h"
#include "sys/files.h"
#include "sys/process.h"
#include "testing/enginekit/enginekit.h"
#include "testing/ntfs/ntfs_fixtures.h"
#include "testing/ntfs/platform_fakes.h"

namespace corvid::engine {
namespace {

namespace fs = std::filesystem;
namespace nt = testkit::ntfs;
using benchkit::Die;
using benchkit::EnvInt;
using benchkit::Seconds;
using benchkit::SettleDisk;

constexpr uint64_t kRootDir = 5;  // MFT record of the root folder
constexpr uint64_t kJournalID = 7;

void MustRun(const std::vector<std::string>& argv) {
  if (auto r = nt::Run(argv); !r) Die(argv[0] + ": " + r.error().message());
}

struct Setup {
  std::string root;  // everything of the benchmark
  std::string image;
  std::string openssl;
  int64_t size = 0;
  uint64_t noise = 0x9E3779B97F4A7C15ull;
  int64_t nextUSN = 100;
  int changes = 0;

  std::unique_ptr<testkit::EngineHome> home;
  std::unique_ptr<nt::ImageVolumes> volumes;
  std::unique_ptr<nt::ScriptedJournal> journal = std::make_unique<nt::ScriptedJournal>();
  model::ProtectedItem item;
  restic::Repo repo;
  std::string store;  // the chunk store's folder
  Engine* engine = nullptr;

  // A file of mib MiB of fresh noise copied onto the volume.
  void CopyIn(const std::string& path, int64_t mib) {
    const std::string src = root + "/src.bin";
    {
      auto f = sys::File::Create(src, 0600);
      if (!f) Die(f.error().message());
      std::string buf(1 << 20, '\0');
      for (int64_t i = 0; i < mib; ++i) {
        benchkit::FillNoise(buf, noise);
        if (auto w = f->Write(buf); !w) Die(w.error().message());
      }
      if (auto c = f->Close(); !c) Die(c.error().message());
    }
    MustRun({"ntfscp", "-f", image, src, path});
    (void)sys::RemoveAll(src);
  }
  uint64_t RefOf(const std::string& name) {
    auto src = diskimage::OpenVolumeFile(image);
    if (!src) Die(src.error().message());
    auto list = src->Reader.List();
    if (!list) Die(list.error().message());
    for (const auto& e : *list) {
      if (e.Path == name) return e.Ref;
    }
    Die(name + " not on the volume");
  }
};

Setup& TheSetup() {
  static Setup s = [] {
    Setup st;
    st.root = benchkit::TempRoot("cbt-bench");
    st.openssl = benchkit::Tool("openssl");
    if (auto m = nt::MissingTools({"mkntfs", "ntfscp"}); !m.empty()) Die(m);
    st.size = int64_t{EnvInt("CORVID_BENCH_IMAGE_MIB", 2048)} << 20;
    st.image = st.root + "/c.img";
    if (auto w = sys::WriteFile(st.image, ""); !w) Die(w.error().message());
    fs::resize_file(st.image, static_cast<uintmax_t>(st.size));
    MustRun({"mkntfs", "-F", "-q", "-f", "-T", "-c", "4096", st.image});
    const int64_t fill = EnvInt("CORVID_BENCH_FILL_MIB", 1024);
    for (int64_t done = 0, i = 0; done < fill; ++i) {
      const int64_t mib = std::min<int64_t>(128, fill - done);
      st.CopyIn("/file" + std::to_string(i) + ".bin", mib);
      done += mib;
    }
    SettleDisk(st.root);
    return st;
  }();
  return s;
}

// The engine over the volume, started once the image is made.
Setup& Started() {
  Setup& st = TheSetup();
  if (st.engine != nullptr) return st;
  st.home = std::make_unique<testkit::EngineHome>();
  model::Vault vault = st.home->LocalVault("Platten", st.root + "/vault", "image-pw");
  vault.Initialized = true;
  if (auto m = sys::MkdirAll(vault.Local->Path, 0700); !m) Die(m.error().message());
  st.home->Put(vault);
  st.item = testkit::EngineHome::FilesItem("Server", {}, vault.ID);
  st.item.BackupType = "diskimage";
  st.item.DiskImage = model::DiskImageCfg{};
  st.item.DiskImage->Volumes = {"C:"};
  st.home->Put(st.item);
  st.home->Settings([](model::Settings& s) { s.DiskImageIncremental = true; });
  st.repo.Location = vault.Local->Path + "/repos/" + vault.ID.String();
  st.repo.Password = "image-pw";
  st.store = st.repo.Location + "_cbtimages";
  st.journal->Set("C:", usn::State{.JournalID = kJournalID, .NextUSN = st.nextUSN, .LowestValidUSN = 0}, {});
  st.volumes = std::make_unique<nt::ImageVolumes>(std::map<std::string, std::string>{{"C:", st.image}},
                                                  std::map<int, std::string>{});
  Options o;
  o.volumes = st.volumes.get();
  o.journal = st.journal.get();
  st.engine = &st.home->Start(std::move(o));
  return st;
}

double RunJob(bool want_incremental) {
  Setup& st = Started();
  const auto start = std::chrono::steady_clock::now();
  JobResult r = st.engine->Backup(Context::Background(), st.item.ID);
  const double t = Seconds(std::chrono::steady_clock::now() - start).count();
  if (r.err) Die(r.err->message());
  if (r.record.Status != "success") Die("backup ended " + r.record.Status);
  if (r.record.ReadIncremental != want_incremental) Die(want_incremental ? "not read-incremental" : "not a full read");
  return t;
}

double Openssl(std::vector<std::string> files) {
  Setup& st = TheSetup();
  files.insert(files.begin(), {"dgst", "-sha256"});
  return benchkit::TimeCommand(sys::Command{.path = st.openssl, .args = std::move(files)});
}

benchkit::Rounds g_full;  // full image against openssl dgst of the image
std::vector<double> g_incremental;
benchkit::Rounds g_verify;  // deep verify against openssl dgst of the chunks
int64_t g_chunk_bytes = 0;

void BM_FullImage(benchmark::State& state) {
  Setup& st = Started();
  for (auto _ : state) {
    // An emptied store: the job has no state to trust and reads it all.
    if (auto rm = sys::RemoveAll(st.store); !rm) Die(rm.error().message());
    SettleDisk(st.root);
    state.SetIterationTime(g_full.Run([] { return RunJob(false); }, [&] { return Openssl({st.image}); }));
  }
  state.SetBytesProcessed(state.iterations() * st.size);
}

void BM_Incremental(benchmark::State& state) {
  Setup& st = Started();
  const int64_t mib = std::max<int64_t>(1, (st.size >> 20) / 100);
  for (auto _ : state) {
    const std::string name = "chg" + std::to_string(st.changes++) + ".bin";
    st.CopyIn("/" + name, mib);
    const int64_t usn = st.nextUSN++;
    st.journal->Set("C:", usn::State{.JournalID = kJournalID, .NextUSN = st.nextUSN, .LowestValidUSN = 0},
                   {{usn, {st.RefOf(name), kRootDir}}});
    SettleDisk(st.root);
    const double t = RunJob(true);
    g_incremental.push_back(t);
    state.SetIterationTime(t);
  }
}

std::vector<std::string> ChunkFiles(const std::string& store) {
  std::vector<std::string> files;
  g_chunk_bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(store + "/chunks")) {
    if (!e.is_regular_file()) continue;
    files.push_back(e.path().string());
    g_chunk_bytes += static_cast<int64_t>(e.file_size());
  }
  return files;
}

void BM_DeepVerify(benchmark::State& state) {
  Setup& st = Started();
  if (!fs::exists(st.store + "/chunks")) RunJob(false);
  const std::vector<std::string> files = ChunkFiles(st.store);
  for (auto _ : state) {
    state.SetIterationTime(g_verify.Run(
        [&] {
          benchkit::Discard out;
          const auto start = std::chrono::steady_clock::now();
          if (auto v = cbtjobs::verifyImageStore(Context::Background(), out, st.repo); !v) Die(v.error().message());
          return Seconds(std::chrono::steady_clock::now() - start).count();
        },
        [&] { return Openssl(files); }));
  }
  state.SetBytesProcessed(state.iterations() * g_chunk_bytes);
}

}  // namespace
}  // namespace corvid::engine

int main(int argc, char** argv) {
  using namespace corvid::engine;
  benchmark::Initialize(&argc, argv);
  corvid::benchkit::RegisterRounds("BM_FullImage", BM_FullImage, 3);
  corvid::benchkit::RegisterRounds("BM_Incremental", BM_Incremental, 3);
  corvid::benchkit::RegisterRounds("BM_DeepVerify", BM_DeepVerify, 3);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_full.empty()) {
    g_full.PrintEach("full image", "openssl dgst -sha256");
    std::printf("full image %.2f s, openssl dgst -sha256 of the image %.2f s: ratio %.2f (goal <= 1.25 on two cores)\n",
                g_full.MedianMine(), g_full.MedianReference(), g_full.MedianRatio());
  }
  if (!g_incremental.empty() && !g_full.empty()) {
    const double inc = corvid::benchkit::Median(g_incremental);
    std::printf("incremental with 1 %% changed %.3f s: %.1f %% of the full run (goal <= 10 %%)\n", inc,
                100 * inc / g_full.MedianMine());
  }
  if (!g_verify.empty()) {
    g_verify.PrintEach("deep verify", "openssl dgst -sha256");
    std::printf("deep verify of %.0f MiB of chunks %.2f s, openssl dgst -sha256 over the chunk files %.2f s: ratio %.2f "
                "(goal <= 1.5)\n",
                static_cast<double>(g_chunk_bytes) / (1 << 20), g_verify.MedianMine(), g_verify.MedianReference(),
                g_verify.MedianRatio());
  }
  Setup& st = TheSetup();
  st.home.reset();  // the engine stops before its volume goes
  (void)corvid::sys::RemoveAll(st.root);
  return 0;
}
