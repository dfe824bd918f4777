// gzip streams (RFC 1952) over the byte-stream interfaces, so that large
// documents such as volume listings are compressed and decompressed piece by
// piece, never whole in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace corvid::diskimage {

inline const Error ErrGzipHeader = Error("gzip: invalid header");
inline const Error ErrGzipChecksum = Error("gzip: invalid checksum");
// The decompressed data passed the reader's limit.
inline const Error ErrGzipTooLarge = Error("gzip: decompressed data too large");

// Compresses everything written into one gzip member on out. Close writes
// the trailer; without it the member is incomplete.
class GzipWriter : public Writer {
 public:
  // level: 1 (fast) to 9 (small); -1 is zlib's default (6).
  static Result<std::unique_ptr<GzipWriter>> Open(Writer& out, int level = -1);
  ~GzipWriter() override;
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  Result<void> Write(std::string_view data) override;
  // Finishes the member and writes what is left; a second Close does nothing.
  Result<void> Close();

 private:
  struct Impl;
  explicit GzipWriter(std::unique_ptr<Impl> impl);
  Result<void> Deflate(std::string_view data, int flush);
  std::unique_ptr<Impl> impl_;
};

// Decompresses a gzip stream read from in. Members that follow one another
// are read as one stream, as gzip -d does. Open reads the first header, so a
// stream that is not gzip fails there with ErrGzipHeader.
class GzipReader : public Reader {
 public:
  struct Options {
    // Decompressed bytes beyond this fail with ErrGzipTooLarge.
    int64_t MaxBytes = INT64_MAX;
  };
  static Result<std::unique_ptr<GzipReader>> Open(Reader& in, Options opts);
  static Result<std::unique_ptr<GzipReader>> Open(Reader& in) { return Open(in, Options{}); }
  ~GzipReader() override;
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Up to n decompressed bytes; 0 at the end of the stream. A stream that
  // stops inside a member fails with ErrUnexpectedEof.
  Result<size_t> Read(char* buf, size_t n) override;
  // Reads on, discarding, to the end of the current member, so its checksum
  // is verified; following members are not looked at.
  Result<void> FinishMember();
  // Decompressed bytes delivered so far (those FinishMember skipped included).
  int64_t BytesOut() const;

 private:
  struct Impl;
  explicit GzipReader(std::unique_ptr<Impl> impl);
  // Decompresses into buf; member_only stops at the end of the current member.
  Result<size_t> Inflate(char* buf, size_t n, bool member_only);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvid::diskimage
