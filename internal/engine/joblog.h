// jobLog: the time-stamped writer of a job's two logs that the job kinds and
// the image code use ("[2026-03-05 07:04:09] message").
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/time.h"
#include "engine/logfiles.h"

namespace corvid::engine {

// A format text fixed at compile time: user text (item names, paths, tool
// output) can reach a job log only as an argument, never as the format.
struct LogFormat {
  template <size_t N>
  consteval LogFormat(const char (&s)[N]) : text(s, N - 1) {}
  std::string_view text;
};

class jobLog {
 public:
  jobLog() = default;
  jobLog(std::shared_ptr<LogFile> summary, std::shared_ptr<LogFile> full, std::function<Time()> now)
      : f_(std::move(summary)), full_(std::move(full)), now_(std::move(now)) {}

  // One time-stamped line into every open file; nothing after close.
  template <class... A>
  void line(LogFormat fmt, const A&... args) {
    if (!f_ && !full_) return;
    writeLine(false, Sprintf(fmt.text, args...));
  }
  // An empty line, then the line: the start of a new phase.
  template <class... A>
  void section(LogFormat fmt, const A&... args) {
    if (!f_ && !full_) return;
    writeLine(true, Sprintf(fmt.text, args...));
  }
  // Lets go of both files (they are flushed once no one else writes them).
  void close();
  bool isOpen() const { return f_ || full_; }

 private:
  std::string stamp() const;
  // Per file: [an empty line,] then stamp, message and line feed as one
  // write.
  void writeLine(bool blank_before, const std::string& message);

  std::shared_ptr<LogFile> f_;
  std::shared_ptr<LogFile> full_;
  std::function<Time()> now_;
};

}  // namespace corvid::engine
