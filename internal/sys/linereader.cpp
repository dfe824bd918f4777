/*
 * Cuts lines out of a string buffer that is refilled from the source in chunks of up to 4096
 * bytes. pos_ marks the first byte not yet handed out, and ReadLine and ReadRaw both advance it,
 * so their calls can be mixed. Once pos_ reaches the end, the buffer is emptied.
 */
#include "sys/linereader.h"

#include <algorithm>
#include <cstring>

namespace corvid::sys {

Result<std::string> LineReader::ReadLine() {
  size_t scanned = pos_;
  for (;;) {
    size_t nl = buf_.find('\n', scanned);
    if (nl != std::string::npos) {
      size_t end = nl;
      // For an empty line, end equals pos_, so the byte before it belongs to no current line.
      if (end > pos_ && buf_[end - 1] == '\r') --end;
      if (end - pos_ > max_line_) return Unexpected(ErrLineTooLong);
      std::string line = buf_.substr(pos_, end - pos_);
      pos_ = nl + 1;
      if (pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
      }
      return line;
    }
    // "+ 1" leaves room for the "\r" of a line of exactly max_line bytes.
    if (buf_.size() - pos_ > max_line_ + 1) return Unexpected(ErrLineTooLong);
    // Bytes searched once hold no newline. With pos_ 5 and 9 bytes buffered, scanned becomes 9,
    // then 4 after the erase.
    scanned = buf_.size();
    if (pos_ > 0) {  // keep the buffer from growing with consumed lines
      buf_.erase(0, pos_);
      scanned -= pos_;
      pos_ = 0;
    }
    char chunk[4096];
    CORVID_ASSIGN_OR_RETURN(size_t n, src_->Read(chunk, sizeof chunk));
    if (n == 0) return Unexpected(buf_.size() == pos_ ? ErrEof : ErrUnexpectedEof);
    buf_.append(chunk, n);
  }
}

Result<size_t> LineReader::ReadRaw(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  if (pos_ == buf_.size()) return src_->Read(buf, n);
  size_t k = std::min(n, buf_.size() - pos_);
  std::memcpy(buf, buf_.data() + pos_, k);
  pos_ += k;
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  return k;
}

void LineReader::Reset(Reader* src) {
  src_ = src;
  buf_.clear();
  pos_ = 0;
}

}  // namespace corvid::sys
