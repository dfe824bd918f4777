// Read-only questions to a restic repository through the engine, each
// against the restic commands that answer it, started here directly, in
// alternating order per round:
//
//   BM_Search    a name searched in a snapshot of 100,000 entries
//                (Engine::Search) against `restic ls --json <id> | grep -ci <q>`
//                (goal <= 1.1)
//   BM_Preview   a keep policy's preview over 1,000 snapshots of an item
//                (Engine::RetentionPreview) against `restic forget --dry-run
//                --json` with the same rule (goal <= 1.1)
//
//   taskset -c 2,3 query_bench [--benchmark_...]     (needs restic on PATH)
//   CORVID_BENCH_ROUNDS=N       rounds of each (default 5)
//   CORVID_BENCH_NODES=N        files in the searched snapshot (default 100000)
//   CORVID_BENCH_SNAPSHOTS=N    snapshots of the previewed item (default 1000;
//                               each is one `restic backup`, made 4 at a time)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/benchkit.h"
#include "engine/engine.h"
#include "sys/files.h"
#include "testing/enginekit/enginekit.h"

namespace corvid::engine {
namespace {

using benchkit::Die;
using benchkit::EnvInt;
using benchkit::Seconds;

const char* const kQuery = "F-00042";  // one file a folder, upper case: grep -i and the search both ignore case

struct Setup {
  std::string root;
  std::string restic;
  std::string grep;
  std::vector<std::string> env;  // restic's, with a cache of its own
  testkit::EngineHome home;
  Engine* engine = nullptr;
  model::Vault vault;
  model::ProtectedItem item;
  std::string bigSnapshot;
  int snapshots = 0;
  model::Retention policy{.KeepLast = 3, .KeepDaily = 7, .KeepWeekly = 4, .KeepMonthly = 12};

  std::string Err() const { return root + "/restic.err"; }
  void Restic(const std::vector<std::string>& args) {
    benchkit::Reap(benchkit::Spawn({.path = restic, .args = args, .env = env, .err_file = Err()}), "restic", Err());
  }
};

Setup& TheSetup() {
  static Setup* s = [] {
    auto* st = new Setup;
    st->root = benchkit::TempRoot("query-bench");
    st->restic = benchkit::Tool("restic");
    st->grep = benchkit::Tool("grep");
    st->vault = st->home.SharedVault();
    st->home.Put(st->vault);
    const testkit::SharedRepo& shared = testkit::TheSharedRepo();
    st->env = {"PATH=" + benchkit::EnvString("PATH", "/usr/bin:/bin"), "HOME=" + st->root,
               "RESTIC_REPOSITORY=" + shared.location, "RESTIC_PASSWORD=" + shared.password,
               "RESTIC_CACHE_DIR=" + st->root + "/cache", "RESTIC_PROGRESS_FPS=0"};

    // The searched snapshot: folders of 1,000 empty files each.
    const int nodes = EnvInt("CORVID_BENCH_NODES", 100000);
    const std::string tree = st->root + "/tree";
    for (int i = 0; i < nodes; ++i) {
      char dir[32], file[48];
      std::snprintf(dir, sizeof dir, "/d%03d", i / 1000);
      std::snprintf(file, sizeof file, "/f-%05d.txt", i % 1000);
      if (i % 1000 == 0 && !sys::MkdirAll(tree + dir, 0755)) Die("mkdir");
      if (auto w = sys::WriteFile(tree + dir + file, ""); !w) Die(w.error().message());
    }
    st->Restic({"backup", "-q", "--tag", "big", tree});
    auto snaps = testkit::SharedSnapshots("big");
    if (snaps.size() != 1) Die("the big snapshot is missing");
    st->bigSnapshot = snaps[0].ID;

    // The previewed item's snapshots of a tiny tree, an hour apart.
    st->item = testkit::EngineHome::FilesItem("Server", {}, st->vault.ID);
    st->home.Put(st->item);
    const std::string tiny = st->root + "/tiny";
    if (auto w = sys::MkdirAll(tiny, 0755); !w) Die(w.error().message());
    if (auto w = sys::WriteFile(tiny + "/a.txt", "a"); !w) Die(w.error().message());
    st->snapshots = EnvInt("CORVID_BENCH_SNAPSHOTS", 1000);
    const std::string tag = itemTag(st->item.ID);
    for (int i = 0; i < st->snapshots;) {
      std::vector<std::pair<pid_t, std::string>> running;  // with its error file
      for (int j = 0; j < 4 && i < st->snapshots; ++j, ++i) {
        const int64_t at = int64_t{1767225600} - int64_t{i} * 3600;  // 2026-01-01, backwards
        const std::string when = Time::Unix(at).Format("%Y-%m-%d %H:%M:%S");
        const std::string err = st->root + "/backup" + std::to_string(j) + ".err";
        running.emplace_back(benchkit::Spawn({.path = st->restic,
                                              .args = {"backup", "-q", "--tag", tag, "--time", when, tiny},
                                              .env = st->env,
                                              .err_file = err}),
                             err);
      }
      for (const auto& [p, err] : running) benchkit::Reap(p, "restic backup", err);
    }
    st->engine = &st->home.Start();
    return st;
  }();
  return *s;
}

double TimeIt(auto&& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

benchkit::Rounds g_search, g_preview;
size_t g_found = 0;
RetentionPreviewResult g_counts;

double SearchRef(Setup& st) {
  return TimeIt([&] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) Die("pipe");
    const pid_t ls = benchkit::Spawn({.path = st.restic,
                                      .args = {"ls", "--json", st.bigSnapshot},
                                      .env = st.env,
                                      .out_fd = fds[1],
                                      .err_file = st.Err()});
    const pid_t grep = benchkit::Spawn(
        {.path = st.grep, .args = {"-ci", kQuery}, .env = st.env, .in_fd = fds[0], .err_file = st.root + "/grep.err"});
    ::close(fds[0]);
    ::close(fds[1]);
    benchkit::Reap(ls, "restic ls", st.Err());
    if (!benchkit::WaitEnd(grep).ok()) Die("grep found nothing");
  });
}

double SearchMine(Setup& st) {
  return TimeIt([&] {
    auto r = st.engine->Search(Context::Background(), st.vault.ID, st.bigSnapshot, kQuery);
    if (!r) Die(r.error().message());
    g_found = r->size();
  });
}

std::vector<std::string> ForgetArgs(const Setup& st) {
  return {"forget",      "--dry-run",  "--json", "--tag",         itemTag(st.item.ID), "--group-by", "tags",
          "--keep-last", "3",          "--keep-daily", "7",     "--keep-weekly",     "4",          "--keep-monthly",
          "12"};
}

double PreviewMine(Setup& st) {
  return TimeIt([&] {
    auto r = st.engine->RetentionPreview(Context::Background(), st.item.ID, st.policy);
    if (!r) Die(r.error().message());
    g_counts = *r;
  });
}

void BM_Search(benchmark::State& state) {
  Setup& st = TheSetup();
  SearchMine(st);  // both sides with warm caches
  SearchRef(st);
  for (auto _ : state) {
    state.SetIterationTime(g_search.Run([&] { return SearchMine(st); }, [&] { return SearchRef(st); }));
  }
  if (g_found == 0) Die("the search found nothing");
}

void BM_Preview(benchmark::State& state) {
  Setup& st = TheSetup();
  PreviewMine(st);
  st.Restic(ForgetArgs(st));
  for (auto _ : state) {
    state.SetIterationTime(g_preview.Run([&] { return PreviewMine(st); },
                                         [&] { return TimeIt([&] { st.Restic(ForgetArgs(st)); }); }));
  }
  if (g_counts.Total != st.snapshots) Die("the preview counted " + std::to_string(g_counts.Total) + " snapshots");
}

}  // namespace
}  // namespace corvid::engine

int main(int argc, char** argv) {
  using namespace corvid::engine;
  benchmark::Initialize(&argc, argv);
  corvid::benchkit::RegisterRounds("BM_Search", BM_Search, 5);
  corvid::benchkit::RegisterRounds("BM_Preview", BM_Preview, 5);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_search.empty()) {
    g_search.PrintEach("search", "restic ls --json | grep -ci");
    std::printf("search (%zu found) %.3f s, restic ls --json | grep -ci %.3f s: ratio %.2f (goal <= 1.1)\n", g_found,
                g_search.MedianMine(), g_search.MedianReference(), g_search.MedianRatio());
  }
  if (!g_preview.empty()) {
    g_preview.PrintEach("preview", "restic forget --dry-run --json");
    std::printf("preview over %lld snapshots (keep %lld) %.3f s, restic forget --dry-run --json %.3f s: ratio %.2f "
                "(goal <= 1.1)\n",
                static_cast<long long>(g_counts.Total), static_cast<long long>(g_counts.Keep),
                g_preview.MedianMine(), g_preview.MedianReference(), g_preview.MedianRatio());
  }
  Setup& st = TheSetup();
  (void)corvid::sys::RemoveAll(st.root);
  delete &st;  // the engine stops and its home goes before the shared repository's folder
  return 0;
}
