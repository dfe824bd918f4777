// One 10 MiB file out of a restic image of an NTFS volume that has its file
// listing beside it: an image session opened, the file extracted and the
// session closed, against "restic restore" of the whole image followed by
// "ntfscat" of the file, at two image sizes (4 GiB and 16 GiB by default;
// the filler data is the same, the rest of the volume is empty). Before the
// rounds of a size one counted run records the session's restic runs and
// how many bytes of blobs it fetched. Rounds alternate which side goes
// first; the medians and the median of the per-round ratios are printed
// (goals: reference / session >= 2 at 4 GiB, and the session at 16 GiB no
// slower than at 4 GiB).
//
//   imgsession_bench [--benchmark_...]   (restic >= 0.17, mkntfs, ntfscp, ntfscat)
//   CORVID_BENCH_SIZES_MIB=a,b  volume sizes (default 4096,16384);
//                               CORVID_BENCH_IMAGE_MIB=N for one size
//   CORVID_BENCH_FILL_MIB=N    pseudo-random file data besides the target
//                              (default 1024), so the restore has data to read
//   CORVID_BENCH_ROUNDS=N      rounds per size (default 3)
//   CORVID_BENCH_CPUS=a,b      CPUs to pin to (default: the first two)
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/benchkit.h"
#include "config/paths.h"
#include "config/store.h"
#include "diskimage/listing.h"
#include "diskimage/volume.h"
#include "engine/engine.h"
#include "history/history.h"
#include "restic/client.h"
#include "secrets/secrets.h"
#include "sys/files.h"
#include "sys/process.h"

namespace corvid::engine {
namespace {

using benchkit::Die;
using benchkit::EnvInt;
using benchkit::Seconds;

constexpr char kPassword[] = "bench password";
const Uuid kVaultID = *Uuid::Parse("b3c4d5e6-0000-4000-8000-00000000beef");
constexpr int64_t kTargetBytes = 10 << 20;

using benchkit::Check;

std::string Run(const std::vector<std::string>& argv) {
  sys::Command cmd{.path = argv[0], .args = {argv.begin() + 1, argv.end()}};
  StringWriter out;
  cmd.stdout_writer = &out;
  auto proc = sys::Process::Start(Context::Background(), std::move(cmd));
  if (!proc) Die(proc.error().message());
  auto st = (*proc)->Wait();
  if (!st || !st->ok()) Die(argv[0] + " failed");
  return out.str();
}

void WriteNoise(const std::string& path, int64_t size, uint64_t seed) {
  auto f = sys::File::Create(path, 0600);
  if (!f) Die(f.error().message());
  std::string buf(4 << 20, '\0');
  uint64_t x = seed;
  for (int64_t off = 0; off < size; off += static_cast<int64_t>(buf.size())) {
    benchkit::FillNoise(buf, x);
    Check(f->Write(std::string_view(buf).substr(0, static_cast<size_t>(std::min<int64_t>(size - off, buf.size())))),
          "write");
  }
  Check(f->Close(), "close");
}

struct Setup {
  std::string root;
  std::string bin;     // restic
  std::string ntfscat;
  std::string home;
  std::string repo;    // location
  std::string snapshot;
  std::string image;   // the volume, for checking
  restic::Repo resticRepo() const {
    return restic::Repo{.Location = repo, .Password = kPassword, .Env = {}, .Options = {}};
  }
};

// The fixture of the size being measured (one at a time: a 16 GiB volume
// takes its room on disk).
std::unique_ptr<Setup> g_setup;

const Setup& TheSetup() { return *g_setup; }

Setup MakeSetup(int64_t image_mib) {
  Setup st;
  st.bin = benchkit::Tool("restic");
  st.ntfscat = benchkit::Tool("ntfscat");
  const std::string mkntfs = benchkit::Tool("mkntfs"), ntfscp = benchkit::Tool("ntfscp");
  st.root = benchkit::TempRoot("imgsession-bench");
  st.home = st.root + "/home";
  const int64_t fill_mib = EnvInt("CORVID_BENCH_FILL_MIB", 1024);

  // The volume: the target file and pseudo-random filler files.
  st.image = st.root + "/C.img";
  Check(sys::WriteFile(st.image, ""), "image");
  if (::truncate(st.image.c_str(), image_mib << 20) != 0) Die("truncate");
  Run({mkntfs, "-F", "-q", "-f", "-Q", "-c", "4096", "-L", "Daten", st.image});
  WriteNoise(st.root + "/target.bin", kTargetBytes, 0x1234567);
  Run({ntfscp, "-f", st.image, st.root + "/target.bin", "/target.bin"});
  for (int64_t i = 0; i * 256 < fill_mib; ++i) {
    WriteNoise(st.root + "/fill.bin", std::min<int64_t>(256, fill_mib - i * 256) << 20, 99 + i);
    Run({ntfscp, "-f", st.image, st.root + "/fill.bin", "/fill" + std::to_string(i) + ".bin"});
  }
  (void)sys::RemoveAll(st.root + "/fill.bin");

  // The home with one local vault; the image and its listing in it.
  auto paths = config::PathsAt(st.home);
  if (!paths) Die(paths.error().message());
  auto sec = secrets::New(paths->DataDir);
  if (!sec) Die(sec.error().message());
  auto cfg = config::Store::Load(*paths, *sec);
  if (!cfg) Die(cfg.error().message());
  model::Vault v;
  v.ID = kVaultID;
  v.Name = "bench";
  v.Type = "local";
  v.Local = model::LocalVaultCfg{.Path = st.root + "/vault"};
  v.RepoPasswordSealed = *(*sec)->Seal(kPassword);
  v.Initialized = true;
  st.repo = st.root + "/vault/repos/" + kVaultID.String();
  Check(sys::MkdirAll(st.repo, 0700), "repo folder");
  Check((*cfg)->Update([&](model::Config& c) -> Result<void> {
    c.Vaults = std::vector<model::Vault>{v};
    c.Settings.ResticPath = st.bin;
    return {};
  }),
        "config");

  auto client = restic::NewClient(st.bin, st.root + "/cache");
  if (!client) Die(client.error().message());
  Check(client->Init(Context::Background(), st.resticRepo()), "restic init");
  auto f = sys::File::Open(st.image);
  if (!f) Die(f.error().message());
  const std::string item = "item:" + Uuid::NewRandom().String();
  auto img = client->BackupStdin(Context::Background(), st.resticRepo(),
                                 {.FileName = "C.img", .Tags = {item, "vol:C"}}, *f);
  if (img.err) Die(img.err->message());
  st.snapshot = img.summary->SnapshotID;
  auto src = diskimage::OpenVolumeFile(st.image);
  if (!src) Die(src.error().message());
  StringWriter listing;
  Check(diskimage::WriteListingExcluding(src->Reader, "C", {}, listing), "listing");
  StringReader in(listing.str());
  auto lst = client->BackupStdin(Context::Background(), st.resticRepo(),
                                 {.FileName = "C.listing.gz", .Tags = {item, "vol:C", "_listing"}}, in);
  if (lst.err) Die(lst.err->message());
  return st;
}

// An engine over the bench home, its restic program given.
class Home {
 public:
  explicit Home(const std::string& restic_bin) {
    const Setup& st = TheSetup();
    auto paths = config::PathsAt(st.home);
    if (!paths) Die(paths.error().message());
    auto sec = secrets::New(paths->DataDir);
    if (!sec) Die(sec.error().message());
    auto cfg = config::Store::Load(*paths, *sec);
    if (!cfg) Die(cfg.error().message());
    cfg_ = std::move(*cfg);
    Check(cfg_->Update([&](model::Config& c) -> Result<void> {
      c.Settings.ResticPath = restic_bin;
      return {};
    }),
          "config");
    auto hist = history::Store::Open(paths->DataDir + "/history.db", paths->LogDir);
    if (!hist) Die(hist.error().message());
    hist_ = std::move(*hist);
    engine_ = Engine::New(*cfg_, *sec, *hist_, paths->ResticCache, std::make_shared<model::NopBus>());
  }
  ~Home() { engine_->Shutdown(); }
  Engine& engine() { return *engine_; }

 private:
  std::unique_ptr<config::Store> cfg_;
  std::unique_ptr<history::Store> hist_;
  std::unique_ptr<Engine> engine_;
};

// Opens a session, extracts the file into out, closes the session.
double Session(Engine& e, const std::string& out) {
  (void)sys::RemoveAll(out);
  const auto start = std::chrono::steady_clock::now();
  auto opened = e.OpenImageSession(Context::Background(), kVaultID, TheSetup().snapshot);
  if (!opened) Die(opened.error().message());
  Check(e.ExtractImageFiles(Context::Background(), opened->ID, "C", {"target.bin"}, out, false, "overwrite"),
        "extract");
  e.CloseImageSession(opened->ID);
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

// restic restore of the whole image, then ntfscat of the file.
double Reference(const std::string& dir) {
  const Setup& st = TheSetup();
  (void)sys::RemoveAll(dir);
  auto client = restic::NewClient(st.bin, st.root + "/cache");
  if (!client) Die(client.error().message());
  std::vector<std::string> env;
  for (const auto& e : client->environment(st.resticRepo())) env.push_back(e);
  const std::string err = st.root + "/reference.err";
  double t = benchkit::RunMeasured(st.bin, {"--no-lock", "restore", st.snapshot, "--target", dir}, env, err).wall;
  t += benchkit::RunMeasured(st.ntfscat, {"-f", dir + "/C.img", "/target.bin"}, env, err).wall;
  (void)sys::RemoveAll(dir);
  return t;
}

// One session run through a restic wrapper that notes every run and adds
// up the bytes of every fetched blob; checks the extracted file.
void CountRuns() {
  const Setup& st = TheSetup();
  const std::string wrapper = st.root + "/restic-counting";
  const std::string sizes = st.root + "/blob-bytes", runs = st.root + "/runs";
  Check(sys::WriteFile(wrapper,
                       "#!/bin/sh\n"
                       "echo \"$*\" >>'" + runs + "'\n"
                       "case \" $* \" in *\" cat blob \"*)\n"
                       "  out=$(mktemp); '" + st.bin + "' \"$@\" >\"$out\"; rc=$?\n"
                       "  wc -c <\"$out\" >>'" + sizes + "'; cat \"$out\"; rm -f \"$out\"; exit $rc;;\n"
                       "esac\n"
                       "exec '" + st.bin + "' \"$@\"\n",
                       0755),
        "wrapper");
  ::chmod(wrapper.c_str(), 0755);
  (void)sys::RemoveAll(sizes);
  (void)sys::RemoveAll(runs);
  {
    Home home(wrapper);
    Session(home.engine(), st.root + "/out");
  }
  auto got = sys::ReadFile(st.root + "/out/C/target.bin");
  auto want = sys::ReadFile(st.root + "/target.bin");
  if (!got || !want || *got != *want) Die("the extracted file differs from the one copied in");
  int64_t total = 0, blobs = 0, all = 0;
  for (const auto& line : base::Split(sys::ReadFile(sizes).value_or(""), "\n")) {
    if (line.empty()) continue;
    total += std::stoll(line);
    ++blobs;
  }
  for (const auto& line : base::Split(sys::ReadFile(runs).value_or(""), "\n")) all += !line.empty();
  std::printf("session: %lld restic runs, %lld of them blob fetches, %.1f MiB of blobs for a %.0f MiB file\n",
              static_cast<long long>(all), static_cast<long long>(blobs), static_cast<double>(total) / (1 << 20),
              static_cast<double>(kTargetBytes) / (1 << 20));
}

struct SizeResult {
  int64_t mib = 0;
  benchkit::Rounds rounds;
};
std::vector<SizeResult> g_results;

void BM_OneFile(benchmark::State& state, int64_t image_mib) {
  std::printf("setting up a %lld MiB volume...\n", static_cast<long long>(image_mib));
  g_setup = std::make_unique<Setup>(MakeSetup(image_mib));
  CountRuns();
  SizeResult res{.mib = image_mib, .rounds = {}};
  {
    Home home(TheSetup().bin);
    for (auto _ : state) {
      state.SetIterationTime(res.rounds.Run([&] { return Session(home.engine(), TheSetup().root + "/out"); },
                                            [&] { return Reference(TheSetup().root + "/restored"); }));
    }
  }
  g_results.push_back(std::move(res));
  (void)sys::RemoveAll(TheSetup().root);
  g_setup.reset();
}

}  // namespace
}  // namespace corvid::engine

int main(int argc, char** argv) {
  using namespace corvid::engine;
  namespace benchkit = corvid::benchkit;
  const std::string cpus = benchkit::PinToCPUs(benchkit::EnvString("CORVID_BENCH_CPUS"), 2);
  std::printf("pinned to CPUs %s\n", cpus.c_str());
  std::vector<int64_t> sizes;
  if (const int64_t one = benchkit::EnvInt("CORVID_BENCH_IMAGE_MIB", 0); one > 0) {
    sizes.push_back(one);
  } else {
    const std::string list = benchkit::EnvString("CORVID_BENCH_SIZES_MIB");
    for (const auto& part : corvid::base::Split(list.empty() ? "4096,16384" : list, ",")) {
      if (!part.empty()) sizes.push_back(std::stoll(std::string(part)));
    }
  }
  for (int64_t mib : sizes) {
    const std::string name = "BM_OneFileFromImage/" + std::to_string(mib) + "MiB";
    benchmark::RegisterBenchmark(name.c_str(), BM_OneFile, mib)
        ->Iterations(benchkit::EnvInt("CORVID_BENCH_ROUNDS", 3))
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto& r : g_results) {
    std::printf("--- %lld MiB volume\n", static_cast<long long>(r.mib));
    r.rounds.PrintEach("session", "restore+ntfscat");
    std::printf("one file, %zu rounds: median session %.3f s, median restic restore + ntfscat %.3f s\n",
                r.rounds.size(), r.rounds.MedianMine(), r.rounds.MedianReference());
    std::printf("median of per-round ratios reference/session: %.2f (goal >= 2 at 4096 MiB)\n",
                1.0 / r.rounds.MedianRatio());
  }
  if (g_results.size() >= 2) {
    const auto& a = g_results.front();
    const auto& b = g_results.back();
    std::printf("session at %lld MiB / session at %lld MiB (medians): %.2f (goal <= 1, flat)\n",
                static_cast<long long>(b.mib), static_cast<long long>(a.mib),
                b.rounds.MedianMine() / a.rounds.MedianMine());
  }
  return 0;
}
