#include "cli/console.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/format.h"
#include "base/utf8.h"
#include "sys/files.h"

namespace corvid::cli {

std::string jobProgressLine(const model::Progress& p) {
  return Sprintf("\r%6.2f%%  %d/%d files  %s / %s        ", p.PercentDone * 100, p.FilesDone, p.TotalFiles,
                 humanBytes(p.BytesDone), humanBytes(p.TotalBytes));
}

std::string diskProgressLine(uint64_t written, uint64_t total) {
  return Sprintf("\r  %s / %s   ", humanBytes(written), humanBytes(total));
}

std::string captureProgressLine(std::string_view volume, uint64_t done, uint64_t total) {
  return Sprintf("\rcapturing %s: %s / %s        ", shown(volume), humanBytes(done), humanBytes(total));
}

void cliBus::JobDone(const model::JobRecord& job) {
  (void)out_.Write(Sprintf("\njob %s finished: %s\n", shown(job.ID), shown(job.Status)));
}

void cliBus::JobProgress(const model::Progress& progress) {
  if (terminal_) (void)out_.Write(jobProgressLine(progress));
}

std::string tableCell(std::string_view text) {
  const size_t chars = Utf8Count(text);
  if (chars <= kMaxCellChars) return shown(text);
  // Cut in the text itself, before it is escaped: an absurd text is never
  // escaped whole, and no escape is split.
  constexpr size_t kHead = kMaxCellChars / 2;
  constexpr size_t kTail = kMaxCellChars - kHead - 1;  // "…" is one
  const std::string_view head = Utf8Prefix(text, kHead);
  const std::string_view tail = text.substr(Utf8Prefix(text, chars - kTail).size());
  return shown(head) + "…" + shown(tail);
}

Result<void> TabWriter::Write(std::string_view data) {
  buf_.append(data);
  return {};
}

Result<void> TabWriter::Row(std::initializer_list<std::string_view> cells) {
  bool first = true;
  for (std::string_view cell : cells) {
    if (!first) buf_ += '\t';
    first = false;
    buf_ += tableCell(cell);
  }
  buf_ += '\n';
  return {};
}

namespace {

struct Line {
  std::vector<std::string> cells;
  bool terminated = false;  // ended by a line feed or form feed
  bool section_end = false;  // ended by a form feed: no column block crosses it
};

std::vector<Line> splitLines(std::string_view text) {
  std::vector<Line> lines;
  Line cur;
  std::string cell;
  for (char ch : text) {
    switch (ch) {
      case '\t':
      case '\v':
        cur.cells.push_back(std::move(cell));
        cell.clear();
        break;
      case '\n':
      case '\f':
        cur.cells.push_back(std::move(cell));
        cell.clear();
        cur.terminated = true;
        cur.section_end = ch == '\f';
        lines.push_back(std::move(cur));
        cur = Line{};
        break;
      default:
        cell.push_back(ch);
    }
  }
  // Unterminated text at the end: its last cell exists only when it holds
  // text (an empty trailing cell is never ended).
  if (!cell.empty()) cur.cells.push_back(std::move(cell));
  if (!cur.cells.empty()) lines.push_back(std::move(cur));
  return lines;
}

}  // namespace

Result<void> TabWriter::Flush() {
  constexpr size_t kMinWidth = 0;
  constexpr size_t kPadding = 2;
  std::vector<Line> lines = splitLines(buf_);
  buf_.clear();

  // widths[i][c]: the padded width of cell c of line i (every cell but the
  // last of its line).
  std::vector<std::vector<size_t>> widths(lines.size());
  size_t columns = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const size_t aligned = lines[i].cells.empty() ? 0 : lines[i].cells.size() - 1;
    widths[i].assign(aligned, 0);
    columns = std::max(columns, aligned);
  }
  auto inColumn = [&](size_t i, size_t c) { return widths[i].size() > c; };
  for (size_t c = 0; c < columns; ++c) {
    size_t i = 0;
    while (i < lines.size()) {
      if (!inColumn(i, c)) {
        ++i;
        continue;
      }
      size_t end = i;
      size_t width = kMinWidth;
      while (end < lines.size() && inColumn(end, c)) {
        const size_t cell = Utf8Count(lines[end].cells[c]);
        if (cell <= kMaxAlignedWidth) width = std::max(width, cell + kPadding);
        if (lines[end++].section_end) break;
      }
      for (; i < end; ++i) widths[i][c] = width;
    }
  }

  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    const Line& l = lines[i];
    for (size_t c = 0; c < l.cells.size(); ++c) {
      out += l.cells[c];
      if (c >= widths[i].size()) continue;
      // A cell too wide to count for its column is followed by the padding
      // alone.
      const size_t cell = Utf8Count(l.cells[c]);
      out.append(cell + kPadding <= widths[i][c] ? widths[i][c] - cell : kPadding, ' ');
    }
    if (l.terminated) out += '\n';
  }
  if (out.empty()) return {};
  return out_.Write(out);
}

Result<void> FdWriter::Write(std::string_view data) {
  std::unique_lock<std::mutex> writing(write_mu_);
  std::optional<Context> ctx;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (failure_) return Unexpected(*failure_);
    ctx = ctx_;
  }
  auto r = sys::WriteToStream(fd_, data, ctx ? &*ctx : nullptr, "");
  if (r) return r;
  WriteFailureFunc told;
  {
    std::lock_guard<std::mutex> lock(mu_);
    failure_ = r.error();
    told = on_failure_;
  }
  writing.unlock();
  // Outside the locks: what it runs may print.
  if (told) told(r.error());
  return r;
}

void FdWriter::EndWritesWith(const Context& ctx, WriteFailureFunc on_failure) {
  std::lock_guard<std::mutex> lock(mu_);
  ctx_ = ctx;
  on_failure_ = std::move(on_failure);
}

std::optional<Error> FdWriter::Failure() const {
  std::lock_guard<std::mutex> lock(mu_);
  return failure_;
}

ClosedAtStart FillClosedStandardStreams() {
  ClosedAtStart closed;
  bool* flags[3] = {&closed.in, &closed.out, &closed.err};
  for (int fd = 0; fd < 3; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    *flags[fd] = true;
    // An unnamed pipe's end that cannot do what the descriptor is for: the
    // writing end for standard input, the reading end for the outputs.
    // The lower descriptors are taken, so the pipe's first end is fd.
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      // No pipe to be had: anything but a file of ours.
      const int null = ::open("/dev/null", O_RDONLY);
      if (null >= 0 && null != fd) ::close(null);
      continue;
    }
    const int keep = fd == 0 ? ends[1] : ends[0];
    const int drop = fd == 0 ? ends[0] : ends[1];
    if (keep == fd) {
      (void)::fcntl(fd, F_SETFD, 0);
    } else {
      (void)::dup2(keep, fd);
      ::close(keep);
    }
    if (drop != fd) ::close(drop);
  }
  return closed;
}

void EndAsByBrokenPipe() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGPIPE, &dfl, nullptr);
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_UNBLOCK, &pipe_only, nullptr);
  ::raise(SIGPIPE);
}

}  // namespace corvid::cli
