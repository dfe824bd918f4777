// A disk image restored from the chunk store as a fixed VHD file: a 1 GiB
// image (half random, half zeros) written as <volume>.vhd by the engine's
// VHD restore, against reassembling the same image to a raw file (goal
// <= 1.1: the footer and the progress cost next to nothing), and against
// reassembling to raw plus `qemu-img convert -O vpc -o subformat=fixed`
// (goal <= 0.6: no second pass over the image). The three run in every
// round, in an order that turns from round to round; the medians of the
// per-round ratios are printed.
//
//   taskset -c 2,3 vhd_bench [--benchmark_...]
//   CORVID_BENCH_CPUS=2,3      CPUs to pin to (default: the first two allowed)
//   CORVID_BENCH_ROUNDS=N      rounds (default 5)
//   CORVID_BENCH_IMAGE_MIB=N   image size (default 1024)
//   CORVID_BENCH_DIR=PATH      where image, store and outputs go (default $TMPDIR)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/benchkit.h"
#include "diskimage/readerat.h"
#include "engine/cbtjobs.h"
#include "engine/jobkit.h"
#include "engine/vhdjobs.h"
#include "imgstore/build.h"
#include "imgstore/store.h"
#include "sys/files.h"
#include "sys/process.h"

namespace corvid::engine {
namespace {

using benchkit::Die;
using benchkit::EnvInt;
using benchkit::Seconds;
using benchkit::SettleDisk;

// What the restore uses of the engine: clock, rate meter, free space; no
// logs, no rows, progress dropped.
class BenchKit final : public JobKit {
 public:
  explicit BenchKit(std::string work) : work_(std::move(work)) {}
  jobLog openJobLog(const std::string&) override { return jobLog(); }
  void progress(const Progress&) override { ++reports; }
  std::unique_ptr<rateMeter> newRateMeter() const override {
    return std::make_unique<rateMeter>(std::chrono::milliseconds(400), 0.4, [] { return Clock::now(); });
  }
  Time now() const override { return Time::Now(); }
  Result<Releaser> lockVault(const Context&, const Uuid&) override { return Releaser(); }
  Result<model::ProtectedItem> item(const Uuid&) override { return Unexpected(Error("kein Eintrag")); }
  Result<model::Vault> vault(const Uuid&) override { return Unexpected(Error("kein Speicherziel")); }
  Result<RepoAccess> repoFor(const Context&, const model::Vault&) override { return Unexpected(Error("kein restic")); }
  Result<pbs::Config> pbsConfig(const model::Vault&) override { return Unexpected(Error("kein PBS")); }
  Result<void> pbsOpenRead(pbs::Client&, const std::string&, const std::string&, int64_t) override {
    return Unexpected(Error("kein PBS"));
  }
  std::string pbsCbtRoot(const Uuid&) const override { return work_; }
  std::string workDir() const override { return work_; }
  Clock::time_point clock() const override { return Clock::now(); }
  std::shared_ptr<Writer> appendLog(const std::string&) override { return nullptr; }
  diskimage::LiveVolumes& liveVolumes() override { return diskimage::PlatformVolumes(); }
  usn::Journal& changeJournal() override { return usn::PlatformJournal(); }

  int64_t reports = 0;

 private:
  std::string work_;
};

struct Setup {
  std::string root;
  restic::Repo repo;  // the store lies beside it
  imgstore::Index index;
  int64_t size = 0;
  std::string qemu;
};

Setup& TheSetup() {
  static Setup s = [] {
    Setup st;
    st.root = benchkit::TempRoot("vhd-bench");
    st.qemu = benchkit::Tool("qemu-img");
    st.size = int64_t{EnvInt("CORVID_BENCH_IMAGE_MIB", 1024)} << 20;
    const std::string image = st.root + "/image.raw";
    benchkit::WriteHalfRandomImage(image, st.size);
    st.repo.Location = st.root + "/repo";
    st.repo.Password = "vhd-bench";
    auto store = cbtjobs::imgStoreFor(st.repo);
    if (!store) Die(store.error().message());
    auto vol = diskimage::FileReaderAt::Open(image);
    if (!vol) Die(vol.error().message());
    imgstore::BuildResult r = imgstore::BuildIncremental(
        Context::Background(), *store,
        imgstore::BuildRequest{.Volume = vol->get(), .VolumeName = "C", .VolumeSize = st.size});
    if (r.err) Die(r.err->message());
    st.index = *r.index;
    st.index.Volume = "C";
    if (auto w = store->WriteIndex("img-bench", st.index); !w) Die(w.error().message());
    ::unlink(image.c_str());
    SettleDisk(st.root);
    return st;
  }();
  return s;
}

double Timed(const std::function<void()>& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

// The engine's VHD restore of the image.
double RestoreVHD() {
  Setup& st = TheSetup();
  const std::string out = st.root + "/out";
  BenchKit kit(st.root);
  const double t = Timed([&] {
    auto r = vhdjobs::restoreImageCBT(kit, Context::Background(), st.repo, "img-bench", out, "bench");
    if (!r) Die(r.error().message());
  });
  if (auto rm = sys::RemoveAll(out); !rm) Die(rm.error().message());
  SettleDisk(st.root);
  return t;
}

void ReassembleRaw(const std::string& path) {
  Setup& st = TheSetup();
  auto store = cbtjobs::imgStoreFor(st.repo);
  if (!store) Die(store.error().message());
  auto f = sys::File::Create(path, 0600);
  if (!f) Die(f.error().message());
  if (auto r = store->Reassemble(Context::Background(), st.index, *f); !r) Die(r.error().message());
  if (auto c = f->Close(); !c) Die(c.error().message());
}

// The same image reassembled to a raw file.
double RawOnly() {
  Setup& st = TheSetup();
  const std::string raw = st.root + "/plain.raw";
  const double t = Timed([&] { ReassembleRaw(raw); });
  ::unlink(raw.c_str());
  SettleDisk(st.root);
  return t;
}

// Reassembled to raw, then made a fixed VHD by qemu-img.
double RawAndQemu() {
  Setup& st = TheSetup();
  const std::string raw = st.root + "/conv.raw";
  const std::string vhd = st.root + "/conv.vhd";
  const double t = Timed([&] {
    ReassembleRaw(raw);
    benchkit::TimeCommand(sys::Command{
        .path = st.qemu, .args = {"convert", "-f", "raw", "-O", "vpc", "-o", "subformat=fixed", raw, vhd}});
  });
  ::unlink(raw.c_str());
  ::unlink(vhd.c_str());
  SettleDisk(st.root);
  return t;
}

std::vector<double> g_vhd, g_raw, g_qemu;

void BM_VHDFromChunkStore(benchmark::State& state) {
  Setup& st = TheSetup();
  for (auto _ : state) {
    // The order turns each round, so a changing load hits all three alike.
    const size_t round = g_vhd.size();
    double v = 0, r = 0, q = 0;
    for (size_t k = 0; k < 3; ++k) {
      switch ((round + k) % 3) {
        case 0: v = RestoreVHD(); break;
        case 1: r = RawOnly(); break;
        default: q = RawAndQemu(); break;
      }
    }
    g_vhd.push_back(v);
    g_raw.push_back(r);
    g_qemu.push_back(q);
    state.SetIterationTime(v);
  }
  state.SetBytesProcessed(state.iterations() * st.size);
}

std::vector<double> Ratios(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> out;
  for (size_t i = 0; i < a.size(); ++i) out.push_back(a[i] / b[i]);
  return out;
}

}  // namespace
}  // namespace corvid::engine

int main(int argc, char** argv) {
  using namespace corvid::engine;
  const std::string cpus = corvid::benchkit::PinToCPUs(corvid::benchkit::EnvString("CORVID_BENCH_CPUS"), 2);
  benchmark::Initialize(&argc, argv);
  corvid::benchkit::RegisterRounds("BM_VHDFromChunkStore", BM_VHDFromChunkStore, 5);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_vhd.empty()) {
    for (size_t i = 0; i < g_vhd.size(); ++i) {
      std::printf("round %zu: VHD restore %.3f s, reassemble to raw %.3f s, raw + qemu-img convert %.3f s\n", i + 1,
                  g_vhd[i], g_raw[i], g_qemu[i]);
    }
    using corvid::benchkit::Median;
    std::printf("CPUs %s: VHD restore %.2f s; against reassembling to raw %.2f s: ratio %.2f (goal <= 1.1); "
                "against raw + qemu-img convert -O vpc -o subformat=fixed %.2f s: ratio %.2f (goal <= 0.6)\n",
                cpus.c_str(), Median(g_vhd), Median(g_raw), Median(Ratios(g_vhd, g_raw)), Median(g_qemu),
                Median(Ratios(g_vhd, g_qemu)));
  }
  (void)corvid::sys::RemoveAll(TheSetup().root);
  return 0;
}
