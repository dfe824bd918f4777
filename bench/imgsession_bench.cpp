// One 10 MiB file out of a restic image of an NTFS volume that has its file
// listing beside it: an image session opened, the file extracted and the
// session closed, against "restic restore" of the whole image followed by
// "ntfscat" of the file. Before the rounds one counted run records how many
// bytes of blobs the session fetched (goal: at most 20 MiB). Rounds
// alternate which side goes first; the median of the per-round ratios is
// printed (goal: reference / session >= 10).
//
//   imgsession_bench [--benchmark_...]   (restic >= 0.17, mkntfs, ntfscp, ntfscat)
//   CORVID_BENCH_IMAGE_MIB=N   volume size (default 4096)
//   CORVID_BENCH_FILL_MIB=N    pseudo-random file data besides the target
//                              (default 1024), so the restore has data to read
//   CORVID_BENCH_ROUNDS=N      rounds (default 3)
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

Setup& TheSetup() {
  static Setup s = [] {
    Setup st;
    st.bin = benchkit::Tool("restic");
    st.ntfscat = benchkit::Tool("ntfscat");
    const std::string mkntfs = benchkit::Tool("mkntfs"), ntfscp = benchkit::Tool("ntfscp");
    st.root = benchkit::TempRoot("imgsession-bench");
    st.home = st.root + "/home";
    const int64_t image_mib = EnvInt("CORVID_BENCH_IMAGE_MIB", 4096);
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
  }();
  return s;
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

benchkit::Rounds g_rounds;

void BM_OneFile(benchmark::State& state) {
  Home home(TheSetup().bin);
  for (auto _ : state) {
    state.SetIterationTime(g_rounds.Run([&] { return Session(home.engine(), TheSetup().root + "/out"); },
                                        [&] { return Reference(TheSetup().root + "/restored"); }));
  }
}

// One session run through a restic wrapper that adds up the bytes of every
// fetched blob; checks the extracted file.
void CountBlobBytes() {
  const Setup& st = TheSetup();
  const std::string wrapper = st.root + "/restic-counting";
  const std::string sizes = st.root + "/blob-bytes";
  Check(sys::WriteFile(wrapper,
                       "#!/bin/sh\n"
                       "case \" $* \" in *\" cat blob \"*)\n"
                       "  out=$(mktemp); '" + st.bin + "' \"$@\" >\"$out\"; rc=$?\n"
                       "  wc -c <\"$out\" >>'" + sizes + "'; cat \"$out\"; rm -f \"$out\"; exit $rc;;\n"
                       "esac\n"
                       "exec '" + st.bin + "' \"$@\"\n",
                       0755),
        "wrapper");
  ::chmod(wrapper.c_str(), 0755);
  (void)sys::RemoveAll(sizes);
  {
    Home home(wrapper);
    Session(home.engine(), st.root + "/out");
  }
  auto got = sys::ReadFile(st.root + "/out/C/target.bin");
  auto want = sys::ReadFile(st.root + "/target.bin");
  if (!got || !want || *got != *want) Die("the extracted file differs from the one copied in");
  int64_t total = 0, blobs = 0;
  for (const auto& line : base::Split(sys::ReadFile(sizes).value_or(""), "\n")) {
    if (line.empty()) continue;
    total += std::stoll(line);
    ++blobs;
  }
  std::printf("session fetched %lld blobs, %.1f MiB (goal <= 20 MiB) for a %.0f MiB file\n",
              static_cast<long long>(blobs), static_cast<double>(total) / (1 << 20),
              static_cast<double>(kTargetBytes) / (1 << 20));
}

}  // namespace
}  // namespace corvid::engine

int main(int argc, char** argv) {
  using namespace corvid::engine;
  const std::string cpus = corvid::benchkit::PinToCPUs(corvid::benchkit::EnvString("CORVID_BENCH_CPUS"), 2);
  std::printf("pinned to CPUs %s\n", cpus.c_str());
  TheSetup();
  CountBlobBytes();
  corvid::benchkit::RegisterRounds("BM_OneFileFromImage/session", BM_OneFile, 3);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_rounds.empty()) {
    g_rounds.PrintEach("session", "restore+ntfscat");
    std::printf("one file, %zu rounds: median session %.3f s, median restic restore + ntfscat %.3f s\n",
                g_rounds.size(), g_rounds.MedianMine(), g_rounds.MedianReference());
    std::printf("median of per-round ratios reference/session: %.2f (goal >= 10)\n", 1.0 / g_rounds.MedianRatio());
  }
  (void)corvid::sys::RemoveAll(TheSetup().root);
  return 0;
}
