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
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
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

// Starts path with args and env, standard input from in_fd (or /dev/null),
// standard output to out_fd (or /dev/null), errors into err_file.
pid_t Spawn(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env,
            int in_fd, int out_fd, const std::string& err_file) {
  std::vector<char*> argv = {const_cast<char*>(path.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) Die("spawn " + path + ": " + std::strerror(rc));
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) Die(std::string("waitpid: ") + std::strerror(errno));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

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
    if (Wait(Spawn(restic, args, env, -1, -1, Err())) != 0) Die("restic failed: " + sys::ReadFile(Err()).value_or(""));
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
      std::vector<pid_t> running;
      for (int j = 0; j < 4 && i < st->snapshots; ++j, ++i) {
        const int64_t at = int64_t{1767225600} - int64_t{i} * 3600;  // 2026-01-01, backwards
        const std::string when = Time::Unix(at).Format("%Y-%m-%d %H:%M:%S");
        running.push_back(Spawn(st->restic, {"backup", "-q", "--tag", tag, "--time", when, tiny}, st->env, -1, -1,
                                st->root + "/backup" + std::to_string(j) + ".err"));
      }
      for (pid_t p : running) {
        if (Wait(p) != 0) Die("restic backup failed");
      }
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
    const pid_t ls = Spawn(st.restic, {"ls", "--json", st.bigSnapshot}, st.env, -1, fds[1], st.Err());
    const pid_t grep = Spawn(st.grep, {"-ci", kQuery}, st.env, fds[0], -1, st.root + "/grep.err");
    ::close(fds[0]);
    ::close(fds[1]);
    if (Wait(ls) != 0) Die("restic ls failed: " + sys::ReadFile(st.Err()).value_or(""));
    if (Wait(grep) != 0) Die("grep found nothing");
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
