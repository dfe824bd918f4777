#include "cli/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <iterator>
#include <latch>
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

// Job threads print beside the command's own thread. When the output
// takes nothing more (a pipe that is full and read no more) and Ctrl-C
// cuts every waiting write at once, the writer keeps one failure.
TEST(FdWriter, WritersOnSeveralThreadsKeepOneFailure) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  while (::write(ends[1], "f", 1) == 1) {
  }
  ASSERT_EQ(::fcntl(ends[1], F_SETFL, 0), 0);
  FdWriter out(ends[1]);
  CancellableContext cc = WithCancel(Context::Background());
  out.EndWritesWith(cc.ctx);
  constexpr int kThreads = 8;
  std::latch started(kThreads + 1);
  std::vector<std::thread> threads;
  std::vector<int> failed(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      started.arrive_and_wait();
      for (int i = 0; i < 50; ++i) failed[static_cast<size_t>(t)] += !out.Write("line\n");
    });
  }
  started.arrive_and_wait();
  cc.cancel();
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failed[static_cast<size_t>(t)], 50) << t;
  ASSERT_TRUE(out.CutBy());
  EXPECT_TRUE(out.CutBy()->Is(ErrCancelled)) << out.CutBy()->message();
  ::close(ends[0]);
  ::close(ends[1]);
}

}  // namespace
}  // namespace corvid::cli
