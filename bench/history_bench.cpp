// What every console command does first with the job history, and `history`
// after it: open it beside a running service (which looks for the rows of
// processes that are gone), list the newest 100 rows and close it. At
// 200,000 finished rows and two unfinished ones of this live process,
// against the same on a history that holds 100 finished rows (so that both
// list as many), in alternating order per round: the opening's cost must not
// grow with the finished rows (goal <= 1.1).
//
//   taskset -c 2,3 history_bench [--benchmark_...]
//   CORVID_BENCH_ROUNDS=N      rounds (default 5)
//   CORVID_BENCH_OPENINGS=N    openings a round, each side (default 50)
//   CORVID_BENCH_ROWS=N        finished rows (default 200000)
#include <chrono>
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "base/context.h"
#include "base/format.h"
#include "bench/benchkit.h"
#include "history/history.h"
#include "sys/files.h"
#include "sys/process.h"

namespace corvid::history {
namespace {

using benchkit::Die;
using benchkit::EnvInt;
using benchkit::Seconds;

struct Setup {
  std::string root;
  std::string full;  // the folder of the history with the finished rows
  std::string few;   // and of the one with a page of them
  int openings = 0;
  int rows = 0;
};

// A history in dir with two unfinished rows of this process and `finished`
// ended ones, written by the store itself and by sqlite3 in one transaction.
void MakeHistory(const std::string& dir, int finished) {
  benchkit::Check(sys::MkdirAll(dir + "/logs", 0700), "mkdir");
  auto s = Store::Open(dir + "/history.db", dir + "/logs");
  if (!s) Die(s.error().message());
  for (const char* id : {"queued", "running"}) {
    model::JobRecord j;
    j.ID = id;
    j.Type = "backup";
    j.Status = id;
    j.StartedAt = Time::Now();
    benchkit::Check((*s)->Insert(j), "insert");
  }
  const std::string fill = Sprintf(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %d) "
      "INSERT INTO jobs (id, item_id, vault_id, type, status, started_at, finished_at, error, log_file) "
      "SELECT 'done-' || i, 'item', 'vault', 'backup', CASE i %% 3 WHEN 0 THEN 'error' ELSE 'success' END, "
      "1600000000 + i, 1600000060 + i, '', '/logs/done-' || i || '.log' FROM n",
      finished);
  auto out = sys::RunCapture(Context::Background(),
                             sys::Command{.path = benchkit::Tool("sqlite3"), .args = {dir + "/history.db", fill}});
  if (!out || !out->status.ok()) Die("sqlite3 could not fill the history: " + (out ? out->err : out.error().message()));
}

Setup& TheSetup() {
  static Setup* st = [] {
    auto* s = new Setup();
    s->root = benchkit::TempRoot("history");
    s->full = s->root + "/full";
    s->few = s->root + "/few";
    s->openings = EnvInt("CORVID_BENCH_OPENINGS", 50);
    s->rows = EnvInt("CORVID_BENCH_ROWS", 200000);
    MakeHistory(s->full, s->rows);
    MakeHistory(s->few, 100);
    return s;
  }();
  return *st;
}

// Seconds for `openings` openings, each listing the newest rows.
double Openings(const Setup& st, const std::string& dir) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < st.openings; ++i) {
    auto s = Store::OpenBeside(dir + "/history.db", dir + "/logs");
    if (!s) Die(s.error().message());
    auto rows = (*s)->List({});
    if (!rows || rows->size() < 2) Die("the history lists no rows");
    if ((*rows)[0].Status != "running" && (*rows)[0].Status != "queued") Die("a live row was ended");
  }
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

benchkit::Rounds g_rounds;

void BM_Opening(benchmark::State& state) {
  Setup& st = TheSetup();
  Openings(st, st.full);  // both with their pages cached
  Openings(st, st.few);
  for (auto _ : state) {
    state.SetIterationTime(g_rounds.Run([&] { return Openings(st, st.full); }, [&] { return Openings(st, st.few); }));
  }
}

}  // namespace
}  // namespace corvid::history

int main(int argc, char** argv) {
  using namespace corvid::history;
  benchmark::Initialize(&argc, argv);
  corvid::benchkit::RegisterRounds("BM_Opening", BM_Opening, 5);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Setup& st = TheSetup();
  if (!g_rounds.empty()) {
    g_rounds.PrintEach("with finished rows", "with 100");
    std::printf("opening and listing the history at %d finished rows %.2f ms, at 100 %.2f ms: ratio %.2f "
                "(goal <= 1.1)\n",
                st.rows, 1000 * g_rounds.MedianMine() / st.openings, 1000 * g_rounds.MedianReference() / st.openings,
                g_rounds.MedianRatio());
  }
  (void)corvid::sys::RemoveAll(st.root);
  return 0;
}
