#include "cli/console.h"

#include <gtest/gtest.h>

#include <iterator>
#include <limits>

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

// A cell wider than a table shows is cut, ending in "…": one long name
// must not widen every row of its column (one 100 KB vault name among 2,000
// vaults made 200 MB of padding). Widths count what is shown, escapes
// included, in characters; a cut never splits a character.
TEST(TabWriter, CellsWiderThanATableShowsAreCut) {
  auto pad = [](const std::string& s, size_t width) { return s + std::string(width - Utf8Count(s), ' '); };
  auto times = [](std::string_view unit, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += unit;
    return out;
  };
  const std::string at_width(100, 'n');
  const struct {
    std::string cell;
    std::string shown;
  } rows[] = {
      {at_width, at_width},                                    // exactly as wide as a cell may be
      {std::string(100 * 1024, 'w'), std::string(99, 'w') + "…"},
      {times("ä", 150), times("ä", 99) + "…"},                 // characters, not bytes
      {std::string(98, 'e') + "\x1b[31m", std::string(98, 'e') + "\\…"},  // the escape counts as shown
      {"kurz", "kurz"},
  };
  StringWriter out;
  TabWriter tw(out);
  ASSERT_TRUE(tw.Row({"ID", "NAME", "TYPE"}));
  std::string want = pad("ID", 4) + pad("NAME", 102) + "TYPE\n";
  for (size_t i = 0; i < std::size(rows); ++i) {
    ASSERT_TRUE(tw.Row({std::to_string(i), rows[i].cell, "local"}));
    want += pad(std::to_string(i), 4) + pad(rows[i].shown, 102) + "local\n";
  }
  ASSERT_TRUE(tw.Flush());
  EXPECT_EQ(out.str(), want);
  // The last cell of a row is cut the same way.
  StringWriter last;
  TabWriter tw2(last);
  ASSERT_TRUE(tw2.Row({"1", std::string(5000, 'x')}));
  ASSERT_TRUE(tw2.Flush());
  EXPECT_EQ(last.str(), "1  " + std::string(99, 'x') + "…\n");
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

}  // namespace
}  // namespace corvid::cli
