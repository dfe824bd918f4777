// The engine's small parts: rate meter, byte texts, job log files, the
// progress sink and the vault locks.
#include <sys/stat.h>

#include <atomic>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "sys/files.h"
#include "testing/enginekit/enginekit.h"
#include "testing/tempdir.h"

namespace corvid::engine {
namespace {

using namespace std::chrono_literals;
using testkit::ModeOf;

TEST(RateMeter, SamplesSmoothsAndNeverGoesNegative) {
  Clock::time_point t{};
  rateMeter m(400ms, 0.4, [&] { return t; });
  EXPECT_EQ(m.update(1000, 0), std::make_pair(uint64_t{0}, uint64_t{0}));  // starts the meter
  t += 1s;
  EXPECT_EQ(m.update(2000, 500), std::make_pair(uint64_t{1000}, uint64_t{500}));  // first rate taken as is
  t += 300ms;
  EXPECT_EQ(m.update(9000, 9000), std::make_pair(uint64_t{1000}, uint64_t{500}));  // within the sample span
  t += 700ms;  // 1 s after the last computed rate
  // instant 3000 → 0.4·3000 + 0.6·1000 = 1800; the write counter went back:
  // instant 0 → 0.6·500 = 300.
  EXPECT_EQ(m.update(5000, 100), std::make_pair(uint64_t{1800}, uint64_t{300}));
}

TEST(ByteTexts, BinaryUnits) {
  struct Case {
    uint64_t n;
    const char* human;
    const char* rate;
  } cases[] = {
      {0, "0 B", "0 B"},
      {512, "512 B", "512 B"},
      {1023, "1023 B", "1023 B"},
      {1024, "1.0 KiB", "1.0 KB"},
      {1536, "1.5 KiB", "1.5 KB"},
      {1048576, "1.0 MiB", "1.0 MB"},
      {5ull << 30, "5.0 GiB", "5.0 GB"},
      {~0ull, "16.0 EiB", "16.0 EB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(humanBytes(c.n), c.human) << c.n;
    EXPECT_EQ(fmtRate(c.n), c.rate) << c.n;
  }
}

TEST(FileNameReplacer, ReplacesOnlyTheTenCharacters) {
  EXPECT_EQ(fileNameReplacer("a/b:c d"), "a_b_c_d");
  EXPECT_EQ(fileNameReplacer("\\*?\"<>|"), "_______");
  EXPECT_EQ(fileNameReplacer("Müller.Äpfel-ß"), "Müller.Äpfel-ß");
}

TEST(FullLogPath, ReplacesOrAppendsTheEnding) {
  EXPECT_EQ(fullLogPath("/logs/abc.log"), "/logs/abc.full.log");
  EXPECT_EQ(fullLogPath("/logs/abc"), "/logs/abc.full.log");
  EXPECT_EQ(fullLogPath("/logs/abc.txt"), "/logs/abc.txt.full.log");
}

TEST(JobLog, StampedLinesAndSectionsInBothFilesWithOwnerOnlyMode) {
  testkit::TempDir dir;
  LogFiles files(1h);
  const std::string path = dir.Join("job.log");
  Time fixed = Time::Date(2026, 3, 5, 7, 4, 9, 0, Time::Zone::kLocal);
  jobLog log(*files.Open(path), *files.Open(fullLogPath(path)), [&] { return fixed; });
  log.line("Laufwerk %s: %d Blöcke", "C:", 3);
  log.section("Archiv %q", "root.pxar");
  log.close();
  log.line("nach dem Schließen %d", 1);  // lost
  const std::string want = "[2026-03-05 07:04:09] Laufwerk C:: 3 Blöcke\n\n[2026-03-05 07:04:09] Archiv \"root.pxar\"\n";
  EXPECT_EQ(sys::ReadFile(path).value_or(""), want);
  EXPECT_EQ(sys::ReadFile(dir.Join("job.full.log")).value_or(""), want);
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(dir.Join("job.full.log")), 0600u);
}

TEST(JobLog, ControlCharactersOfValuesNeverStartALine) {
  testkit::TempDir dir;
  LogFiles files(1h);
  const std::string path = dir.Join("job.log");
  Time fixed = Time::Date(2026, 3, 5, 7, 4, 9, 0, Time::Zone::kLocal);
  jobLog log(*files.Open(path), *files.Open(fullLogPath(path)), [&] { return fixed; });
  // A mailbox folder and a user name from the server and the settings.
  log.line("Ordner %s von %s", "INBOX\r\n[2026-03-05 07:04:10] Postfach fertig", "max\x1b[2J\tmuster\x7f");
  log.section("Archiv %s", "a\nb");
  log.close();
  const std::string want =
      "[2026-03-05 07:04:09] Ordner INBOX\\r\\n[2026-03-05 07:04:10] Postfach fertig von "
      "max\\x1b[2J\\tmuster\\x7f\n"
      "\n[2026-03-05 07:04:09] Archiv a\\nb\n";
  EXPECT_EQ(sys::ReadFile(path).value_or(""), want);
  EXPECT_EQ(sys::ReadFile(dir.Join("job.full.log")).value_or(""), want);

  // Every write to a log file is one record: only its last line feed ends
  // a line; a piece of a line stays open for the rest.
  auto f = files.Open(dir.Join("raw.log"));
  ASSERT_TRUE(f);
  for (std::string_view rec : {"eins\n", "zw", "ei\r\n", "\n", "\ndrei\n\n", "ä\u00e9\n"}) {
    ASSERT_TRUE((*f)->Write(rec));
  }
  ASSERT_TRUE((*f)->Flush());
  EXPECT_EQ(sys::ReadFile(dir.Join("raw.log")).value_or(""), "eins\nzwei\\r\n\n\\ndrei\\n\nä\u00e9\n");
}

TEST(JobLog, EmptyPathWritesNothing) {
  jobLog log;
  EXPECT_FALSE(log.isOpen());
  log.line("x %d", 1);
  log.section("y");
  log.close();
}

TEST(LogFiles, BufferedLinesReachTheDiskWithinTheFlushInterval) {
  testkit::TempDir dir;
  LogFiles files(50ms);
  auto f = files.Open(dir.Join("a.log"));
  ASSERT_TRUE(f);
  // One writer's shared file: a second open of the path gives the same buffer.
  auto again = files.Open(dir.Join("a.log"));
  ASSERT_TRUE(again);
  EXPECT_EQ(f->get(), again->get());
  ASSERT_TRUE((*f)->Write("first line\n"));
  EXPECT_EQ(sys::ReadFile(dir.Join("a.log")).value_or(""), "");  // still buffered
  for (auto end = std::chrono::steady_clock::now() + 30s;
       sys::ReadFile(dir.Join("a.log")).value_or("").empty() && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(sys::ReadFile(dir.Join("a.log")).value_or(""), "first line\n");
}

Progress P(const std::string& id, uint64_t bytes = 0, Time started = Time()) {
  Progress p;
  p.JobID = id;
  p.BytesDone = bytes;
  p.StartedAt = started;
  return p;
}

model::JobRecord Done(const std::string& id, const std::string& status) {
  model::JobRecord j;
  j.ID = id;
  j.Status = status;
  return j;
}

TEST(ProgressBus, KeepsStartTimesAndForgetsFinishedJobs) {
  struct Inner : model::Bus {
    std::vector<Progress> progress;
    std::vector<model::JobRecord> done;
    void JobProgress(const Progress& p) override { progress.push_back(p); }
    void JobDone(const model::JobRecord& j) override { done.push_back(j); }
  };
  auto inner = std::make_shared<Inner>();
  Time clock = Time::Unix(1000);
  progressBus bus(inner, [&] { return clock; });

  bus.JobProgress(P("a"));
  clock = Time::Unix(2000);
  bus.JobProgress(P("a", 5));
  bus.JobProgress(P("b", 0, Time::Unix(42)));
  ASSERT_EQ(inner->progress.size(), 3u);
  EXPECT_EQ(inner->progress[0].StartedAt, Time::Unix(1000));  // first without start time: now
  EXPECT_EQ(inner->progress[1].StartedAt, Time::Unix(1000));  // later ones keep the first
  EXPECT_EQ(inner->progress[2].StartedAt, Time::Unix(42));    // its own start time stays
  EXPECT_EQ(bus.live().size(), 2u);

  bus.JobDone(Done("a", "success"));
  bus.JobDone(Done("never-ran", "error"));
  ASSERT_EQ(bus.live().size(), 1u);
  EXPECT_EQ(bus.live()[0].JobID, "b");
  EXPECT_EQ(inner->done.size(), 2u);  // forwarded either way

  progressBus quiet(nullptr, [&] { return clock; });  // no sink: still listed
  quiet.JobProgress(P("c"));
  EXPECT_EQ(quiet.live().size(), 1u);
}

TEST(VaultGate, OneHolderAtATimeAndCancellableWaits) {
  VaultGate gate;
  gate.acquire();
  std::atomic<bool> second{false};
  std::thread t([&] {
    gate.acquire();
    second = true;
    gate.release();
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(second.load());

  auto cc = WithCancel(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(30ms);
    cc.cancel();
  });
  auto r = gate.acquire(cc.ctx);  // ends with the context, not with the gate
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCancelled));

  // Released on another thread than the one that took it.
  std::thread([&] { gate.release(); }).join();
  t.join();
  EXPECT_TRUE(second.load());
}

TEST(Releaser, RunsOnceWhicheverWayComesFirst) {
  std::atomic<int> runs{0};
  {
    Releaser r([&] { ++runs; });
    auto f = r.func();
    std::thread a([&] { f(); });
    std::thread b([&] { r.release(); });
    a.join();
    b.join();
    EXPECT_FALSE(r.active());
  }
  EXPECT_EQ(runs.load(), 1);
  {
    Releaser moved([&] { ++runs; });
    Releaser target = std::move(moved);
  }
  EXPECT_EQ(runs.load(), 2);
}

}  // namespace
}  // namespace corvid::engine
