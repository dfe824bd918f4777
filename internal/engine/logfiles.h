// The job log files of the engine. Every file is opened for appending
// (created with mode 0600) and written through a buffer: restic's output
// arrives line by line and goes to two files, and one write per line and
// file made logging-heavy jobs (large listings) markedly slower. A flusher
// writes every buffer out at least once per interval, so someone reading a
// running job's log is never more than that behind, and a file's last user
// flushes it.
//
// All writers of one path within the engine share one buffered file, so the
// lines of the restic driver, the job's own lines and the job kinds' lines
// keep their order. Every write is one record (a line, or the piece of one),
// so a value inside it cannot forge a line of its own.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/io.h"
#include "base/timer.h"
#include "sys/files.h"

namespace corvid::engine {

// Appends one log record: its own line end (a last line feed) stays, every
// other control character becomes a visible escape (\r, \n, \t, \x1b; see
// base::EscapeControls).
void appendLogRecord(std::string& out, std::string_view record);

class LogFile : public Writer {
 public:
  explicit LogFile(sys::File f) : file_(std::move(f)) {}
  ~LogFile() override;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Buffers one record (appendLogRecord): the logs carry names from servers
  // and settings (folders, users, paths), and none of them may start a line
  // of its own. Writes through once the buffer holds more than 64 KiB.
  Result<void> Write(std::string_view data) override;
  Result<void> Flush();
  const std::string& path() const { return file_.path(); }

 private:
  Result<void> flushLocked();

  std::mutex mu_;
  sys::File file_;
  std::string buf_;
};

class LogFiles {
 public:
  explicit LogFiles(Clock::duration flush_interval);
  ~LogFiles();
  LogFiles(const LogFiles&) = delete;
  LogFiles& operator=(const LogFiles&) = delete;

  // The shared file of path, opened (append, create, 0600) when no writer
  // holds it yet.
  Result<std::shared_ptr<LogFile>> Open(const std::string& path);
  // Flushes every open file now.
  void FlushAll();
  // Ends the flusher after a last flush; files stay usable and flush when
  // their last user lets go.
  void Stop();

 private:
  void run();

  const Clock::duration interval_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::map<std::string, std::weak_ptr<LogFile>> open_;
  std::thread flusher_;
};

// The full log beside a summary log: ".log" replaced by ".full.log", or
// ".full.log" appended when the path has no ".log" ending.
std::string fullLogPath(std::string_view summary_path);

}  // namespace corvid::engine
