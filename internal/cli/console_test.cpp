#include "cli/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <iterator>
#include <limits>
#include <thread>
#include <vector>

#include "base/utf8.h"

namespace corvid::cli {
namespace {

TEST(HumanBytes, UnitsAndBoundaries) {
  const std::pair<uint64_t, std::string> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      // The unit follows the whole quotient: just below 1 MiB stays KiB.
      {1048575, "1024.0 KiB"},
      {1048576, "1.0 MiB"},
      {5ull << 40, "5.0 TiB"},
      {(1ull << 60) - 1, "1024.0 PiB"},
      {std::numeric_limits<uint64_t>::max(), "16.0 EiB"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(humanBytes(n), want) << n;
}

TEST(ProgressLines, Formats) {
  model::Progress p;
  p.PercentDone = 0.5;
  p.FilesDone = 3;
  p.TotalFiles = 10;
  p.BytesDone = 1536;
  p.TotalBytes = 4096;
  EXPECT_EQ(jobProgressLine(p), "\r 50.00%  3/10 files  1.5 KiB / 4.0 KiB        ");
  p.PercentDone = 1;
  EXPECT_EQ(jobProgressLine(p), "\r100.00%  3/10 files  1.5 KiB / 4.0 KiB        ");
  EXPECT_EQ(diskProgressLine(1536, 4096), "\r  1.5 KiB / 4.0 KiB   ");
  EXPECT_EQ(captureProgressLine("C:", 0, 1ull << 30), "\rcapturing C:: 0 B / 1.0 GiB        ");
  // A name from the command line cannot end the line or steer the terminal.
  EXPECT_EQ(captureProgressLine("C:\n\x1b[2J", 0, 0), "\rcapturing C:\\n\\x1b[2J: 0 B / 0 B        ");
}

// Completion lines always; progress only on a terminal, where the carriage
// return overwrites the line (in a file it would be noise).
TEST(CliBus, CompletionAlwaysProgressOnlyOnATerminal) {
  model::Progress p;
  p.PercentDone = 0.5;
  p.FilesDone = 3;
  p.TotalFiles = 10;
  p.BytesDone = 1536;
  p.TotalBytes = 4096;
  model::JobRecord done;
  done.ID = "j-1";
  done.Status = "success";

  StringWriter tty;
  cliBus on_tty(tty, true);
  on_tty.JobProgress(p);
  on_tty.JobDone(done);
  EXPECT_EQ(tty.str(), "\r 50.00%  3/10 files  1.5 KiB / 4.0 KiB        \njob j-1 finished: success\n");

  StringWriter file;
  cliBus on_file(file, false);
  on_file.JobProgress(p);
  on_file.JobDone(done);
  EXPECT_EQ(file.str(), "\njob j-1 finished: success\n");

  done.ID = "j-2\r\x1b[1A";
  done.Status = "error\n";
  StringWriter hostile;
  cliBus(hostile, true).JobDone(done);
  EXPECT_EQ(hostile.str(), "\njob j-2\\r\\x1b[1A finished: error\\n\n");
}

std::string tabbed(const std::string& in) {
  StringWriter out;
  TabWriter tw(out);
  EXPECT_TRUE(tw.Write(in));
  EXPECT_TRUE(tw.Flush());
  return out.str();
}

// Fixtures worked out by hand from Go's text/tabwriter rules (min width 0,
// padding 2, spaces, no flags).
TEST(TabWriter, AlignsAsGoTabwriter) {
  const std::pair<std::string, std::string> cases[] = {
      {"ID\tNAME\tTYPE\n1\tlokal\tlocal\n22\tx\tsmb\n",  //
       "ID  NAME   TYPE\n"
       "1   lokal  local\n"
       "22  x      smb\n"},
      // A column block ends at a line without a cell in that column (its
      // last cell does not count), so widths do not leak across it.
      {"a\tb\tc\naaaa\tb\nx\na\tbbbbbb\tc\n",  //
       "a     b  c\n"
       "aaaa  b\n"
       "x\n"
       "a  bbbbbb  c\n"},
      // Widths count code points, not bytes.
      {"Größe\tx\nab\ty\n", "Größe  x\nab     y\n"},
      // Empty cells are padded too; a line ending in a tab keeps its padding.
      {"a\t\tc\nbb\t\t\n", "a     c\nbb    \n"},
      // Text after the last line feed is written without one; a tab at the
      // very end ends no further cell.
      {"x\ty\nlonger\tz", "x       y\nlonger  z"},
      {"a\tb\nc\t", "a  b\nc"},
      {"", ""},
      {"no tabs\nat all\n", "no tabs\nat all\n"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(tabbed(in), want) << in;
}

// Rows of cells from names and paths: a tab or line feed inside a cell is
// shown, never taken as a cell or line end.
TEST(TabWriter, RowsShowControlCharactersInCells) {
  StringWriter out;
  TabWriter tw(out);
  ASSERT_TRUE(tw.Row({"ID", "NAME"}));
  ASSERT_TRUE(tw.Row({"1", "V\nFAKE\tROW\x1b[31m"}));
  ASSERT_TRUE(tw.Row({"22", "Größe"}));
  ASSERT_TRUE(tw.Flush());
  EXPECT_EQ(out.str(),
            "ID  NAME\n"
            "1   V\\nFAKE\\tROW\\x1b[31m\n"
            "22  Größe\n");
}

std::string Times(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}
std::string Pad(const std::string& s, size_t width) { return s + std::string(width - Utf8Count(s), ' '); }

// Real values are shown whole: a vault name of 110 characters lines up its
// column, a source path of 143 characters and restic's error text of 300
// and more stand whole in the last column, which is never padded.
TEST(TabWriter, RealisticCellsAreShownWholeAndAligned) {
  const std::string name = std::string(100, 'a') + "ÄÖÜäöüßéèê";  // 110 characters
  const std::string path = "/srv/" + std::string(138, 'p');       // 143
  const std::string error = "restic backup --tag item:1 -- " + path +
                            " failed (exit 1): exit code 1\n" + path +
                            " does not exist, skipping\nFatal: all source directories/files do not exist";
  ASSERT_GT(error.size(), 300u);
  const std::string at_bound = Times("ü", 256);  // the widest cell that still counts for its column
  StringWriter out;
  TabWriter tw(out);
  ASSERT_TRUE(tw.Row({"ID", "NAME", "TEXT"}));
  ASSERT_TRUE(tw.Row({"1", name, path}));
  ASSERT_TRUE(tw.Row({"2", "kurz", error}));
  ASSERT_TRUE(tw.Row({"3", at_bound, "x"}));
  ASSERT_TRUE(tw.Flush());
  std::string shown_error = error;
  shown_error.replace(shown_error.find('\n'), 1, "\\n");
  shown_error.replace(shown_error.find('\n'), 1, "\\n");
  EXPECT_EQ(out.str(), "ID  " + Pad("NAME", 258) + "TEXT\n" +  //
                           "1   " + Pad(name, 258) + path + "\n" +  //
                           "2   " + Pad("kurz", 258) + shown_error + "\n" +  //
                           "3   " + at_bound + "  x\n");
}

// One cell too wide to line up (a 100 KB name written into the file by
// hand, among 2,000 vaults) must not pad every row of its column to its
// width: it is followed by the padding alone, and the others keep theirs.
TEST(TabWriter, ACellTooWideToAlignPadsOnlyItsOwnRow) {
  const std::string wide = Times("w", 257);
  const std::string escaped = Times("\x1b", 65);  // 260 characters as shown
  StringWriter out;
  TabWriter tw(out);
  ASSERT_TRUE(tw.Row({"ID", "NAME", "TYPE"}));
  ASSERT_TRUE(tw.Row({"0", wide, "local"}));
  ASSERT_TRUE(tw.Row({"1", "Tresor 1", "nfs"}));
  ASSERT_TRUE(tw.Row({"2", escaped, "smb"}));
  ASSERT_TRUE(tw.Flush());
  EXPECT_EQ(out.str(),
            "ID  NAME      TYPE\n"
            "0   " + wide + "  local\n" +
            "1   Tresor 1  nfs\n"
            "2   " + Times("\\x1b", 65) + "  smb\n");
}

// Only an absurd cell, longer than 16384 characters, is cut: its first and
// last characters stay with "…" between (an error keeps its command and its
// reason), 16384 in all. Characters count, not bytes, and the cut falls
// between characters of the text, never inside the escape of one.
TEST(TabWriter, AnAbsurdCellKeepsItsStartAndEndWithNoEscapeSplit) {
  const std::string at_limit = Times("x", 16384);
  const struct {
    std::string what;
    std::string cell;
    std::string shown;
  } cases[] = {
      {"at the limit", at_limit, at_limit},
      {"at the limit, escapes widen it", Times("\x1b", 16384), Times("\\x1b", 16384)},
      {"one more", at_limit + "y", Times("x", 8192) + "…" + Times("x", 8190) + "y"},
      {"characters, not bytes", Times("ä", 20000), Times("ä", 8192) + "…" + Times("ä", 8191)},
      {"escapes at both cuts", Times("a", 8191) + "\x1b" + Times("b", 100 * 1024) + "\r" + Times("c", 8190),
       Times("a", 8191) + "\\x1b…\\r" + Times("c", 8190)},
      {"a C1 control at the cut", Times("a", 8191) + "\xc2\x9b" + Times("b", 9000),
       Times("a", 8191) + "\\u009b…" + Times("b", 8191)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(tableCell(c.cell), c.shown);
    StringWriter out;
    TabWriter tw(out);
    ASSERT_TRUE(tw.Row({"1", c.cell}));
    ASSERT_TRUE(tw.Flush());
    EXPECT_EQ(out.str(), "1  " + c.shown + "\n");
  }
}

TEST(TabWriter, NothingBeforeFlushAndEachFlushStandsAlone) {
  StringWriter out;
  TabWriter tw(out);
  ASSERT_TRUE(tw.Write("long-cell\tx\n"));
  EXPECT_EQ(out.str(), "");
  ASSERT_TRUE(tw.Flush());
  ASSERT_TRUE(tw.Write("a\tb\n"));
  ASSERT_TRUE(tw.Flush());
  EXPECT_EQ(out.str(), "long-cell  x\na  b\n");
}

// A pipe that is full and read no more (its ends: [0] to read, [1] to
// write); the bytes put in to fill it in *filled.
void fullPipe(int ends[2], size_t* filled) {
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  *filled = 0;
  while (::write(ends[1], "f", 1) == 1) ++*filled;
  // The console's descriptors are blocking ones.
  ASSERT_EQ(::fcntl(ends[1], F_SETFL, 0), 0);
}

// What the pipe holds now.
std::string drain(int fd) {
  std::string got;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  return got;
}

// Output that failed is not whole from there on: nothing is written after
// the failed write, also where the output would take it again (Ctrl-C cut
// a write to a pipe that a reader then drained).
TEST(FdWriter, NothingIsWrittenAfterAFailedWrite) {
  int ends[2];
  size_t filled = 0;
  ASSERT_NO_FATAL_FAILURE(fullPipe(ends, &filled));
  FdWriter out(ends[1]);
  CancellableContext cc = WithCancel(Context::Background());
  out.EndWritesWith(cc.ctx);
  cc.cancel();
  auto cut = out.Write("cut\n");
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Is(ErrCancelled)) << cut.error().message();
  EXPECT_EQ(drain(ends[0]).size(), filled);
  auto after = out.Write("after\n");
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(ErrCancelled)) << after.error().message();
  EXPECT_EQ(drain(ends[0]), "");
  ASSERT_TRUE(out.Failure());
  EXPECT_TRUE(out.Failure()->Is(ErrCancelled));
  ::close(ends[0]);
  ::close(ends[1]);
}

// Job threads print beside the command's own thread, and the end of the
// program reads the failure while they may still be writing: every write
// fails with the one failure kept, which is told once.
TEST(FdWriter, ThreadsShareOneFailure) {
  int ends[2];
  size_t filled = 0;
  ASSERT_NO_FATAL_FAILURE(fullPipe(ends, &filled));
  FdWriter out(ends[1]);
  CancellableContext cc = WithCancel(Context::Background());
  std::atomic<int> told{0};
  out.EndWritesWith(cc.ctx, [&told](const Error& e) {
    EXPECT_TRUE(e.Is(ErrCancelled)) << e.message();
    ++told;
  });
  cc.cancel();
  constexpr int kThreads = 4;
  constexpr int kWrites = 2;
  std::vector<std::thread> threads;
  std::vector<int> failed(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) failed[static_cast<size_t>(t)] += !out.Write("line\n");
    });
  }
  while (!out.Failure()) std::this_thread::yield();
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failed[static_cast<size_t>(t)], kWrites) << t;
  EXPECT_EQ(told.load(), 1);
  ASSERT_TRUE(out.Failure());
  EXPECT_TRUE(out.Failure()->Is(ErrCancelled)) << out.Failure()->message();
  EXPECT_EQ(drain(ends[0]).size(), filled);
  ::close(ends[0]);
  ::close(ends[1]);
}

}  // namespace
}  // namespace corvid::cli
