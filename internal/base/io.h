// Byte streams: the small reader and writer interfaces that child processes,
// log files and network streams share.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvid {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n bytes; 0 means end of data.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data or fails.
  virtual Result<void> Write(std::string_view data) = 0;
};

// Random access: reads exactly n bytes at off; ErrUnexpectedEof (or a short
// count with ErrEof) when the data ends first.
inline const Error ErrEof = Error("EOF");

class StringReader : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Takes everything and keeps nothing.
class DiscardWriter final : public Writer {
 public:
  Result<void> Write(std::string_view) override { return {}; }
};

class StringWriter : public Writer {
 public:
  Result<void> Write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu_);
    s_.append(data);
    return {};
  }
  std::string str() const {
    std::lock_guard<std::mutex> lock(mu_);
    return s_;
  }

 private:
  mutable std::mutex mu_;
  std::string s_;
};

// Keeps only the last `limit` bytes written; never fails.
class TailBuffer : public Writer {
 public:
  explicit TailBuffer(size_t limit) : limit_(limit) {}
  Result<void> Write(std::string_view data) override;
  std::string str() const;

 private:
  mutable std::mutex mu_;
  std::string buf_;
  size_t limit_;
};

// Keeps only the first `limit` bytes written and silently drops the rest, so
// a chatty child process never blocks on its pipe; never fails.
class CappedBuffer : public Writer {
 public:
  explicit CappedBuffer(size_t limit) : limit_(limit) {}
  Result<void> Write(std::string_view data) override;
  std::string str() const;
  // Moves the kept bytes out once writing is over; the buffer is empty
  // afterwards.
  std::string Take();
  // Whether any byte was dropped.
  bool truncated() const;

 private:
  mutable std::mutex mu_;
  std::string buf_;
  size_t limit_;
  bool truncated_ = false;
};

// Serialises writes from several threads into one target.
class LockedWriter : public Writer {
 public:
  explicit LockedWriter(Writer* w) : w_(w) {}
  Result<void> Write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu_);
    return w_->Write(data);
  }

 private:
  std::mutex mu_;
  Writer* w_;
};

// Reads until end of data.
Result<std::string> ReadAll(Reader& r);

// Writes text to w when there is one, ignoring failures: a job's log must
// never fail the work it records.
inline void WriteLogText(Writer* w, std::string_view text) {
  if (w != nullptr) (void)w->Write(text);
}
// Copies until end of data; returns the number of bytes copied.
Result<uint64_t> Copy(Writer& dst, Reader& src);

}  // namespace corvid
