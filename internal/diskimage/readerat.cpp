/*
 * Random-access reads over files, memory and windows, where the end of the data shows as a short
 * count. A window only shifts and cuts a request and passes it to its parent, so windows can nest.
 * ReadFullAt turns a short count into an error.
 */
#include "diskimage/readerat.h"

#include <algorithm>
#include <cstring>

namespace corvid::diskimage {

Result<void> ReadFullAt(ReaderAt& r, char* buf, size_t n, int64_t off) {
  CORVID_ASSIGN_OR_RETURN(size_t got, r.ReadAt(buf, n, off));
  // Asking for zero bytes succeeds here, even past the end.
  if (got == n) return {};
  return Unexpected(got == 0 ? ErrEof : ErrUnexpectedEof);
}

Result<std::shared_ptr<FileReaderAt>> FileReaderAt::Open(std::string_view path) {
  CORVID_ASSIGN_OR_RETURN(sys::File f, sys::File::Open(path));
  return std::make_shared<FileReaderAt>(std::move(f));
}

Result<size_t> FileReaderAt::ReadAt(char* buf, size_t n, int64_t off) {
  if (off < 0) return size_t{0};
  return file_.ReadAtMost(buf, n, static_cast<uint64_t>(off));
}

Result<size_t> BytesReaderAt::ReadAt(char* buf, size_t n, int64_t off) {
  if (off < 0 || static_cast<uint64_t>(off) >= data_.size()) return size_t{0};
  size_t take = std::min(n, data_.size() - static_cast<size_t>(off));
  std::memcpy(buf, data_.data() + off, take);
  return take;
}

Result<size_t> WindowReaderAt::ReadAt(char* buf, size_t n, int64_t off) {
  if (off < 0) return size_t{0};
  if (length_ >= 0) {
    if (off >= length_) return size_t{0};
    // With length_ 100 and off 90, a request for 50 bytes becomes 10.
    n = static_cast<size_t>(std::min<uint64_t>(n, static_cast<uint64_t>(length_ - off)));
  }
  int64_t abs = 0;
  if (__builtin_add_overflow(off_, off, &abs)) return size_t{0};
  return parent_->ReadAt(buf, n, abs);
}

}  // namespace corvid::diskimage
