// Buffered line reading for line-based protocols (SMTP replies and the like).
//
// The reader reads ahead of the lines it hands out. Buffered() says how many
// bytes it holds beyond them, so a protocol that switches to TLS halfway
// (STARTTLS) can refuse plaintext that arrived before the handshake: such
// bytes would otherwise be taken as if they had come over the protected
// channel (command injection).
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"
#include "base/io.h"
#include "sys/process.h"  // ErrLineTooLong

namespace corvid::sys {

class LineReader {
 public:
  static constexpr size_t kDefaultMaxLine = 64 * 1024;

  // src must outlive the reader (or be replaced with Reset first).
  explicit LineReader(Reader* src, size_t max_line = kDefaultMaxLine) : src_(src), max_line_(max_line) {}

  // The next line without its "\n" and without a "\r" before it. Fails with
  // ErrEof when the data ends at a line boundary, ErrUnexpectedEof when it
  // ends inside a line, ErrLineTooLong when no line end comes within
  // max_line bytes (the stream is then out of step and should be dropped),
  // or with the source's own error.
  Result<std::string> ReadLine();

  // Raw bytes from where the last line ended: the buffered ones first, then
  // straight from the source; 0 at the end of data. For protocols that mix
  // lines with counted binary data (IMAP literals).
  Result<size_t> ReadRaw(char* buf, size_t n);

  // Bytes received but not yet handed out.
  size_t Buffered() const { return buf_.size() - pos_; }

  // Reads from src from now on; whatever is still buffered is dropped.
  void Reset(Reader* src);

 private:
  Reader* src_;
  size_t max_line_;
  std::string buf_;
  size_t pos_ = 0;
};

}  // namespace corvid::sys
