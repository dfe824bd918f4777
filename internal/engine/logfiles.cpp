/*
 * Buffers escaped log records in memory and writes them out when a buffer grows too large, when
 * the flusher thread wakes, or when a file's last holder releases it. LogFiles tracks its files by
 * weak pointers, so the callers of Open own them. Each LogFile guards its buffer with its own
 * mutex, apart from the one over the map.
 */
#include "engine/logfiles.h"

#include <fcntl.h>

#include <vector>

#include "base/strings.h"

namespace corvid::engine {

namespace {

constexpr size_t kBufferLimit = 64 * 1024;

}  // namespace

void appendLogRecord(std::string& out, std::string_view record) {
  // Only the record's own line end stays a line end.
  const bool ends_line = !record.empty() && record.back() == '\n';
  // A record "a\nb\n" keeps its final line feed, while the inner one is written as a visible
  // escape.
  base::AppendEscapedControls(out, ends_line ? record.substr(0, record.size() - 1) : record);
  if (ends_line) out += '\n';
}

LogFile::~LogFile() { (void)Flush(); }

Result<void> LogFile::Write(std::string_view data) {
  std::lock_guard<std::mutex> lock(mu_);
  appendLogRecord(buf_, data);
  if (buf_.size() > kBufferLimit) return flushLocked();
  return {};
}

Result<void> LogFile::Flush() {
  std::lock_guard<std::mutex> lock(mu_);
  return flushLocked();
}

// The caller must hold mu_.
Result<void> LogFile::flushLocked() {
  if (buf_.empty()) return {};
  // A failing disk loses these lines but never stops the job.
  auto r = file_.Write(buf_);
  buf_.clear();
  return r;
}

LogFiles::LogFiles(Clock::duration flush_interval) : interval_(flush_interval) {
  flusher_ = std::thread([this] { run(); });
}

LogFiles::~LogFiles() { Stop(); }

Result<std::shared_ptr<LogFile>> LogFiles::Open(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = open_.find(path); it != open_.end()) {
    // An expired entry falls through to a fresh open, and O_APPEND keeps what the file already
    // holds.
    if (auto f = it->second.lock()) return f;
  }
  CORVID_ASSIGN_OR_RETURN(sys::File file, sys::File::OpenFile(path, O_WRONLY | O_APPEND | O_CREAT, 0600));
  auto f = std::make_shared<LogFile>(std::move(file));
  open_[path] = f;
  return f;
}

void LogFiles::FlushAll() {
  std::vector<std::shared_ptr<LogFile>> live;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = open_.begin(); it != open_.end();) {
      if (auto f = it->second.lock()) {
        live.push_back(std::move(f));
        ++it;
      } else {
        it = open_.erase(it);
      }
    }
  }
  // Flushed outside mu_, so slow disk writes don't block Open.
  for (const auto& f : live) (void)f->Flush();
}

void LogFiles::run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    cv_.wait_for(lock, interval_, [this] { return stop_; });
    // FlushAll takes mu_ itself, and the mutex isn't recursive.
    lock.unlock();
    FlushAll();
    lock.lock();
  }
}

void LogFiles::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // The joinable check lets the destructor call Stop again after an explicit Stop.
  if (flusher_.joinable()) flusher_.join();
}

std::string fullLogPath(std::string_view summary_path) {
  constexpr std::string_view kEnding = ".log";
  std::string p(summary_path);
  // Both "job.log" and "job" give "job.full.log".
  if (p.size() >= kEnding.size() && p.compare(p.size() - kEnding.size(), kEnding.size(), kEnding) == 0) {
    p.resize(p.size() - kEnding.size());
  }
  return p + ".full.log";
}

}  // namespace corvid::engine
