// Cost of the selective MySQL restore's dump filter: a large synthetic
// mysqldump file filtered for one table, against `cat` of the same file into
// /dev/null. Both read the file from the page cache; each round runs both,
// alternating which goes first. Prints the median of the per-round ratios
// (target: <= 3) and the growth of the peak resident memory over the filter
// runs (the filter streams, so it stays flat whatever the dump's size).
//
//   mysqlfilter_bench [--benchmark_...]   (needs cat on PATH)
//   CORVID_BENCH_DUMP_MIB=N               size of the dump (default 2048)
//   CORVID_BENCH_ROUNDS=N                 rounds (default 5)
#include <chrono>
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/benchkit.h"
#include "database/database.h"
#include "sys/files.h"
#include "sys/process.h"

namespace corvid::database {
namespace {

using benchkit::Die;
using benchkit::EnvInt;
using benchkit::PeakRssKiB;
using benchkit::Seconds;

struct Setup {
  std::string root;
  std::string dump;
  std::string cat;
  uint64_t size = 0;
};

// Like mysqldump --databases output: 8 databases of 16 tables, each table a
// structure block and extended INSERT lines of about 64 KiB (the tool's
// default line length is up to 1 MiB; shorter lines are the harder case).
Setup& TheSetup() {
  static Setup s = [] {
    Setup st;
    st.cat = benchkit::Tool("cat");
    st.root = benchkit::TempRoot("mysqlfilter-bench");
    st.dump = st.root + "/dump.sql";
    auto out = sys::File::Create(st.dump, 0600);
    if (!out) Die(out.error().message());
    const uint64_t target = static_cast<uint64_t>(EnvInt("CORVID_BENCH_DUMP_MIB", 2048)) << 20;
    const int dbs = 8, tables = 16;
    const uint64_t per_table = target / (dbs * tables);
    const std::string row = "(123456,'Musterfrau, Erika','erika@example.org','2024-05-01 12:00:00',4711.42)";
    std::string insert_line = row;
    while (insert_line.size() < (64u << 10)) insert_line.append(",").append(row);
    // Built with append(): g++ 12 warns falsely (-Wrestrict) on long chains of +.
    std::string chunk = "-- MariaDB dump 10.19\n/*!40101 SET NAMES utf8mb4 */;\n";
    for (int d = 0; d < dbs; ++d) {
      std::string db = "db";
      db.append(std::to_string(d));
      chunk.append("\n--\n-- Current Database: `").append(db).append("`\n--\n\nCREATE DATABASE /*!32312 IF NOT EXISTS*/ `");
      chunk.append(db).append("`;\n\nUSE `").append(db).append("`;\n");
      for (int t = 0; t < tables; ++t) {
        std::string table = "t";
        table.append(std::to_string(t));
        chunk.append("\n--\n-- Table structure for table `").append(table).append("`\n--\n\nDROP TABLE IF EXISTS `");
        chunk.append(table).append("`;\nCREATE TABLE `").append(table);
        chunk.append("` (\n  `id` int NOT NULL,\n  PRIMARY KEY (`id`)\n);\n\nLOCK TABLES `").append(table).append("` WRITE;\n");
        uint64_t written = 0;
        while (written < per_table) {
          size_t before = chunk.size();
          chunk.append("INSERT INTO `").append(table).append("` VALUES ").append(insert_line).append(";\n");
          written += chunk.size() - before;
          if (chunk.size() > (8u << 20)) {
            if (!out->Write(chunk)) Die("write");
            chunk.clear();
          }
        }
        chunk.append("UNLOCK TABLES;\n");
      }
    }
    chunk += "-- Dump completed\n";
    if (!out->Write(chunk) || !out->Close()) Die("write");
    st.size = sys::File::Open(st.dump).value().Size().value_or(0);
    return st;
  }();
  return s;
}

double Cat() { return benchkit::TimeCommand(sys::Command{.path = TheSetup().cat, .args = {TheSetup().dump}}); }

double Filter(uint64_t* kept) {
  benchkit::Discard out;  // counts what the filter keeps
  auto start = std::chrono::steady_clock::now();
  auto r = WriteFilteredMySQLDump(TheSetup().dump, {{"db5", {"t9"}}}, out);
  double t = Seconds(std::chrono::steady_clock::now() - start).count();
  if (!r) Die(r.error().message());
  *kept = out.bytes;
  return t;
}

benchkit::Rounds g_rounds;  // filter against cat
long g_rss_before = 0, g_rss_after = 0;
uint64_t g_kept = 0;

void BM_FilterOneTable(benchmark::State& state) {
  TheSetup();
  (void)Cat();  // warm the page cache
  g_rss_before = PeakRssKiB();
  for (auto _ : state) state.SetIterationTime(g_rounds.Run([] { return Filter(&g_kept); }, Cat));
  g_rss_after = PeakRssKiB();
  state.SetBytesProcessed(static_cast<int64_t>(TheSetup().size) * state.iterations());
}

}  // namespace
}  // namespace corvid::database

int main(int argc, char** argv) {
  using namespace corvid::database;
  corvid::benchkit::RegisterRounds("BM_FilterOneTable", BM_FilterOneTable, 5);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_rounds.empty()) {
    g_rounds.PrintEach("filter", "cat");
    const double mib = static_cast<double>(TheSetup().size) / (1 << 20), filter = g_rounds.MedianMine();
    std::printf("dump %.0f MiB, kept %.1f MiB: median filter %.3f s (%.0f MiB/s), median cat %.3f s\n", mib,
                static_cast<double>(g_kept) / (1 << 20), filter, mib / filter, g_rounds.MedianReference());
    std::printf("median of per-round ratios filter/cat: %.2f (target <= 3)\n", g_rounds.MedianRatio());
    std::printf("peak resident memory: %ld KiB before the filter runs, %ld KiB after (growth %ld KiB)\n",
                g_rss_before, g_rss_after, g_rss_after - g_rss_before);
  }
  if (!TheSetup().root.empty()) (void)corvid::sys::RemoveAll(TheSetup().root);
  return 0;
}
