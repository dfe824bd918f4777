// Random-access byte sources: the one interface through which the NTFS
// reader, the allocation map and the image formats read volumes, whether the
// bytes come from an image file, a window of a whole-disk image, a chunk-store
// image or a snapshot file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sys/files.h"

namespace corvid::diskimage {

class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  // Fills up to n bytes of buf from offset off and returns how many it
  // filled. Fewer than n only when the data ends first (0 at or past the
  // end, or for a negative offset); an error is a real failure.
  virtual Result<size_t> ReadAt(char* buf, size_t n, int64_t off) = 0;
};

// Exactly n bytes at off: ErrEof when nothing is there, ErrUnexpectedEof
// when the data ends inside the range.
Result<void> ReadFullAt(ReaderAt& r, char* buf, size_t n, int64_t off);

// A read-only image file.
class FileReaderAt : public ReaderAt {
 public:
  static Result<std::shared_ptr<FileReaderAt>> Open(std::string_view path);
  explicit FileReaderAt(sys::File file) : file_(std::move(file)) {}
  Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override;
  Result<uint64_t> Size() const { return file_.Size(); }
  const std::string& path() const { return file_.path(); }
  int fd() const { return file_.fd(); }
  // Closes the file; reads fail with sys::ErrFileClosed afterwards. No read
  // may run at the same time.
  Result<void> Close() { return file_.Close(); }

 private:
  sys::File file_;
};

// Bytes held in memory (tests, fuzzers, small images).
class BytesReaderAt : public ReaderAt {
 public:
  explicit BytesReaderAt(std::string data) : data_(std::move(data)) {}
  Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override;
  std::string& data() { return data_; }

 private:
  std::string data_;
};

// The bytes of parent from off on, length bytes long (length < 0: up to the
// parent's end). Offset 0 of the window is offset off of the parent.
class WindowReaderAt : public ReaderAt {
 public:
  WindowReaderAt(std::shared_ptr<ReaderAt> parent, int64_t off, int64_t length)
      : parent_(std::move(parent)), off_(off), length_(length) {}
  Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override;

 private:
  std::shared_ptr<ReaderAt> parent_;
  int64_t off_;
  int64_t length_;
};

}  // namespace corvid::diskimage
