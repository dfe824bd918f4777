// What the console shows: byte counts for people, live job progress, and
// tables whose columns line up.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/strings.h"
#include "engine/rates.h"
#include "model/job.h"

namespace corvid::cli {

// 1023 B, 1.0 KiB, 1.5 KiB ... 16.0 EiB (one decimal, binary units). The
// unit is chosen on the whole quotient, so 1048575 bytes are 1024.0 KiB.
// The job logs write sizes the same way.
using engine::humanBytes;

// Text from users, tools or servers (names, paths, ids, error texts) as the
// console shows it: on one line, unable to steer the terminal and valid
// UTF-8, its control characters written as escapes (\n, \x1b, \u009b) as
// the job logs write them, and each byte that is no part of a character
// as \xNN (a name in Latin-1, a lone 0x9B).
inline std::string shown(std::string_view text) {
  return base::EscapeControls(text, {.escape_invalid_bytes = true});
}
// An error text or a log as the console shows it: line feeds and tabs as
// they are, since a tool's output spans lines (restic's "Fatal:" stays at
// the start of its own line); everything else escaped as shown() does.
inline std::string shownLines(std::string_view text) {
  return base::EscapeControls(text, {.keep_line_feeds_and_tabs = true, .escape_invalid_bytes = true});
}

// "\r 50.00%  3/10 files  1.5 KiB / 4.0 KiB        ": overwrites the line in
// place, no line feed.
std::string jobProgressLine(const model::Progress& p);
// Whole-disk image writing: "\r  <written> / <total>   ".
std::string diskProgressLine(uint64_t written, uint64_t total);
// Volume capture: "\rcapturing <volume>: <done> / <total>        ".
std::string captureProgressLine(std::string_view volume, uint64_t done, uint64_t total);

// The engine's bus in the tool: every job's completion as its own line, and
// its progress overwriting one line when standard output is a terminal (a
// file or pipe would fill with carriage-return noise). Called from the job
// tasks without a lock, so lines of concurrent jobs may interleave.
class cliBus final : public model::Bus {
 public:
  cliBus(Writer& out, bool terminal) : out_(out), terminal_(terminal) {}
  void JobDone(const model::JobRecord& job) override;
  void JobProgress(const model::Progress& progress) override;

 private:
  Writer& out_;
  const bool terminal_;
};

// Table cells show their text whole, shown(): paths, error texts with
// restic's output, names. Only an absurd text (far beyond the longest path
// or the kept tail of restic's error output) is cut to kMaxCellChars
// characters of its own: its start and its end, with "…" between, so an
// error keeps both its command and its reason. A cut falls between
// characters, never inside the escape of one.
inline constexpr size_t kMaxCellChars = 16384;
// A cell wider than this, as shown, does not widen its column: it is
// followed by the padding alone and the other rows keep their width, so one
// long name cannot pad every row of a table.
inline constexpr size_t kMaxAlignedWidth = 256;
// The cell as a table shows it.
std::string tableCell(std::string_view text);

// Lines up tab-separated cells the way Go's text/tabwriter does with
// minimum width 0, tab width 4, padding 2, spaces and no flags: a column
// block is a run of adjacent lines that all have a cell in that column
// before their last one; each such cell is padded to the block's widest
// cell plus 2, where cells wider than kMaxAlignedWidth do not count. The
// last cell of a line is never padded, and widths count code points. Text
// is held until Flush.
class TabWriter final : public Writer {
 public:
  explicit TabWriter(Writer& out) : out_(out) {}
  // Raw text, tabs and line feeds taken as cell and line ends.
  Result<void> Write(std::string_view data) override;
  // One line of cells, each a tableCell(): a tab or line feed inside a name
  // or a path never starts a cell or a row of its own.
  Result<void> Row(std::initializer_list<std::string_view> cells);
  // Writes the held text, formatted, to the underlying writer.
  Result<void> Flush();

 private:
  Writer& out_;
  std::string buf_;
};

// Told of the first failed write of an output, once.
using WriteFailureFunc = std::function<void(const Error& failure)>;

// Standard output or error (any descriptor the process does not own),
// shared by the command's thread and the job threads that print beside
// it. The first write that fails is kept, and nothing is written after
// it: text that follows a gap would read as whole.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  // After a failure: that failure again, nothing written.
  Result<void> Write(std::string_view data) override;
  // From now on no write waits past ctx's end for a reader that does not
  // read (a pipe or socket): Ctrl-C ends a command whose output is stuck.
  // The first write that fails calls on_failure with its error before it
  // returns, outside the writer's locks (unset: nothing).
  void EndWritesWith(const Context& ctx, WriteFailureFunc on_failure = {});
  // The first write that failed: cut short by the context's end, or
  // refused by the system (a reader gone, no room, a closed descriptor).
  std::optional<Error> Failure() const;

 private:
  const int fd_;
  std::mutex write_mu_;  // one write at a time, so that none follows a failure
  mutable std::mutex mu_;  // the members below
  std::optional<Context> ctx_;
  WriteFailureFunc on_failure_;
  std::optional<Error> failure_;
};

// The standard descriptors (0, 1, 2) that were closed when the program
// started. FillClosedStandardStreams gives each one a descriptor that no
// path names but the descriptor links (/dev/stdout, /dev/fd/N,
// /proc/self/fd/N) and on which reading and writing fail as on a closed
// one (EBADF), so that no file opened later takes its number and is
// written as standard output.
struct ClosedAtStart {
  bool in = false;
  bool out = false;
  bool err = false;
};
ClosedAtStart FillClosedStandardStreams();

// Ends the process as one killed by SIGPIPE (what a shell shows as 141),
// whatever this process did with the signal: for a standard output whose
// reader went away. Returns only where the signal cannot end it.
void EndAsByBrokenPipe();

}  // namespace corvid::cli
