/*
 * Compresses and decompresses gzip data through zlib, with one 64 KiB buffer per stream on the
 * compressed side. On the way out, Write and Close both go through Deflate, which hands full or
 * partial buffers to the sink until zlib has nothing left to give. On the way in, Open parses the
 * first header, then Read and FinishMember share Inflate, which refills its input when it runs dry
 * and steps from one member to the next. The state of a stream lives in its Impl, including the
 * flags that tell the end of a member from the end of the source.
 */
#include "diskimage/gzipstream.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "base/format.h"

namespace corvid::diskimage {
namespace {

constexpr size_t kBufSize = 64 << 10;
// windowBits for deflate/inflate with the gzip wrapper.
constexpr int kGzipWindow = 15 + 16;

// zlib sets msg for some failures only, so the general text for the return code stands in when it
// is null.
Error ZlibError(const char* op, const z_stream& zs, int ret) {
  return Errorf("gzip: %s: %s", op, zs.msg != nullptr ? zs.msg : zError(ret));
}

}  // namespace

// ---- writer ----

struct GzipWriter::Impl {
  explicit Impl(Writer& w) : out(w) {}
  ~Impl() {
    if (initialised) deflateEnd(&zs);
  }
  // Held by reference: the sink must outlive the writer's last Write or Close.
  Writer& out;
  z_stream zs{};
  bool initialised = false;
  bool closed = false;
  // The first failure is kept and returned by later calls, because output may already be partly
  // written and the stream cannot be resumed.
  std::optional<Error> failed;
  std::unique_ptr<char[]> buf;  // compressed output waiting to be written
};

GzipWriter::GzipWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GzipWriter::~GzipWriter() = default;

Result<std::unique_ptr<GzipWriter>> GzipWriter::Open(Writer& out, int level) {
  // On the heap because zlib's internal state points back to the z_stream, which must therefore
  // not move after the init call.
  auto impl = std::make_unique<Impl>(out);
  int ret = deflateInit2(&impl->zs, level, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY);
  if (ret != Z_OK) return Unexpected(ZlibError("init", impl->zs, ret));
  impl->initialised = true;
  impl->buf = std::make_unique_for_overwrite<char[]>(kBufSize);
  return std::unique_ptr<GzipWriter>(new GzipWriter(std::move(impl)));
}

Result<void> GzipWriter::Deflate(std::string_view data, int flush) {
  Impl& s = *impl_;
  if (s.failed) return Unexpected(*s.failed);
  if (s.closed) return Unexpected(Error("gzip: write after close"));
  s.zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.zs.avail_in = static_cast<uInt>(data.size());
  for (;;) {
    s.zs.next_out = reinterpret_cast<Bytef*>(s.buf.get());
    s.zs.avail_out = static_cast<uInt>(kBufSize);
    int ret = deflate(&s.zs, flush);
    if (ret == Z_STREAM_ERROR) {
      s.failed = ZlibError("deflate", s.zs, ret);
      return Unexpected(*s.failed);
    }
    size_t have = kBufSize - s.zs.avail_out;
    if (have > 0) {
      if (auto ok = s.out.Write(std::string_view(s.buf.get(), have)); !ok) {
        s.failed = ok.error();
        return ok;
      }
    }
    if (flush == Z_FINISH) {
      if (ret == Z_STREAM_END) return {};
    } else if (s.zs.avail_in == 0 && s.zs.avail_out != 0) {
      return {};
    }
  }
}

Result<void> GzipWriter::Write(std::string_view data) {
  // zlib counts input in 32 bits.
  while (!data.empty()) {
    std::string_view piece = data.substr(0, size_t{1} << 30);
    CORVID_TRY(Deflate(piece, Z_NO_FLUSH));
    data.remove_prefix(piece.size());
  }
  return {};
}

Result<void> GzipWriter::Close() {
  // After a failure this falls through to Deflate, which returns the stored error, so a failed
  // stream is not reported as closed.
  if (impl_->closed && !impl_->failed) return {};
  CORVID_TRY(Deflate({}, Z_FINISH));
  impl_->closed = true;
  return {};
}

// ---- reader ----

struct GzipReader::Impl {
  Impl(Reader& r, Options o) : in(r), opts(o) {}
  ~Impl() {
    if (initialised) inflateEnd(&zs);
  }
  Reader& in;
  Options opts;
  z_stream zs{};
  gz_header head{};
  bool initialised = false;
  std::unique_ptr<char[]> inbuf;  // compressed input, filled by reads only
  bool in_eof = false;
  bool member_end = false;  // the current member ended; the next not begun
  bool done = false;        // no further member
  int64_t out_total = 0;

  // More compressed input; false at the end of the source.
  Result<bool> Fill() {
    // Call this with avail_in at 0, since it overwrites the buffer. The end is remembered, and the
    // source is not read again after it.
    if (in_eof) return false;
    CORVID_ASSIGN_OR_RETURN(size_t got, in.Read(inbuf.get(), kBufSize));
    if (got == 0) {
      in_eof = true;
      return false;
    }
    zs.next_in = reinterpret_cast<Bytef*>(inbuf.get());
    zs.avail_in = static_cast<uInt>(got);
    return true;
  }

  Error DataError(int ret) const {
    // Until head.done is 1 the header is not fully parsed, so the fault is put down to it, in
    // later members too.
    if (head.done != 1) return Errorf("%w: %s", ErrGzipHeader, zs.msg != nullptr ? zs.msg : zError(ret));
    // Matches zlib's "incorrect data check" and "incorrect length check", the two trailer
    // comparisons.
    if (zs.msg != nullptr && std::strstr(zs.msg, "check") != nullptr) return ErrGzipChecksum;
    return ZlibError("inflate", zs, ret);
  }

  void StartMember() {
    // The reset drops the header pointer, so inflateGetHeader has to follow it. Input not yet
    // consumed stays in place and becomes the start of the next member.
    inflateReset(&zs);
    head = gz_header{};
    inflateGetHeader(&zs, &head);
    member_end = false;
  }
};

GzipReader::GzipReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GzipReader::~GzipReader() = default;

Result<std::unique_ptr<GzipReader>> GzipReader::Open(Reader& in, Options opts) {
  auto impl = std::make_unique<Impl>(in, opts);
  Impl& s = *impl;
  int ret = inflateInit2(&s.zs, kGzipWindow);
  if (ret != Z_OK) return Unexpected(ZlibError("init", s.zs, ret));
  s.initialised = true;
  s.inbuf = std::make_unique_for_overwrite<char[]>(kBufSize);
  inflateGetHeader(&s.zs, &s.head);
  // Run inflate without room for output: it parses the header and stops at
  // the first byte it would produce.
  char dummy = 0;
  while (s.head.done != 1) {
    if (s.zs.avail_in == 0) {
      CORVID_ASSIGN_OR_RETURN(bool more, s.Fill());
      if (!more) return Unexpected(Errorf("%w (the stream ends inside it)", ErrGzipHeader));
    }
    s.zs.next_out = reinterpret_cast<Bytef*>(&dummy);
    // inflate refuses a null next_out, hence the dummy byte. With no room it returns Z_BUF_ERROR
    // once it cannot go on, which is expected here.
    s.zs.avail_out = 0;
    ret = inflate(&s.zs, Z_NO_FLUSH);
    if (ret == Z_STREAM_END) {
      s.member_end = true;
      break;
    }
    if (ret != Z_OK && ret != Z_BUF_ERROR) return Unexpected(s.DataError(ret));
  }
  return std::unique_ptr<GzipReader>(new GzipReader(std::move(impl)));
}

Result<size_t> GzipReader::Inflate(char* buf, size_t n, bool member_only) {
  Impl& s = *impl_;
  n = std::min<size_t>(n, size_t{1} << 30);
  size_t got = 0;
  // Loops until there is at least one byte, since a 0 from Read means the end; a header or an
  // empty member alone produces none.
  while (got == 0 && n > 0) {
    if (s.done) return got;
    if (s.member_end) {
      if (member_only) return got;
      if (s.zs.avail_in == 0) {
        CORVID_ASSIGN_OR_RETURN(bool more, s.Fill());
        if (!more) {
          s.done = true;
          return got;
        }
      }
      s.StartMember();
    }
    // The end of the source is not an error yet, as inflate may still hold output; Z_BUF_ERROR
    // below decides that.
    if (s.zs.avail_in == 0) CORVID_TRY(s.Fill());
    s.zs.next_out = reinterpret_cast<Bytef*>(buf + got);
    s.zs.avail_out = static_cast<uInt>(n - got);
    int ret = inflate(&s.zs, Z_NO_FLUSH);
    size_t produced = (n - got) - s.zs.avail_out;
    got += produced;
    s.out_total += static_cast<int64_t>(produced);
    // Counted over all members. With MaxBytes 10, ten bytes pass and the eleventh fails the call.
    if (s.out_total > s.opts.MaxBytes) {
      return Unexpected(Errorf("%w (more than %d bytes)", ErrGzipTooLarge, s.opts.MaxBytes));
    }
    switch (ret) {
      case Z_OK:
        break;
      case Z_STREAM_END:
        s.member_end = true;
        break;
      case Z_BUF_ERROR:
        if (s.zs.avail_in == 0 && s.in_eof) return Unexpected(Errorf("gzip: %w", ErrUnexpectedEof));
        break;
      case Z_DATA_ERROR:
      case Z_NEED_DICT:
        return Unexpected(s.DataError(ret));
      default:
        return Unexpected(ZlibError("inflate", s.zs, ret));
    }
  }
  return got;
}

Result<size_t> GzipReader::Read(char* buf, size_t n) { return Inflate(buf, n, false); }

Result<void> GzipReader::FinishMember() {
  std::string scratch(64 << 10, '\0');
  // inflate reports the end of a member after checking its trailer, so leaving with member_end set
  // means the checksum matched. Skipped bytes count towards MaxBytes as well.
  while (!impl_->member_end && !impl_->done) {
    CORVID_ASSIGN_OR_RETURN(size_t got, Inflate(scratch.data(), scratch.size(), true));
    if (got == 0 && !impl_->member_end) return Unexpected(Errorf("gzip: %w", ErrUnexpectedEof));
  }
  return {};
}

int64_t GzipReader::BytesOut() const { return impl_->out_total; }

}  // namespace corvid::diskimage
