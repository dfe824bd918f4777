#include "pbs/codec.h"

#include <zlib.h>
#include <zstd.h>

#include <cstring>

#include "base/encoding.h"
#include "base/format.h"

namespace corvid::pbs {

uint32_t Crc32(std::string_view data) {
  uLong crc = crc32(0L, Z_NULL, 0);
  const auto* p = reinterpret_cast<const Bytef*>(data.data());
  size_t left = data.size();
  while (left > 0) {  // zlib takes 32-bit lengths
    const uInt n = static_cast<uInt>(std::min<size_t>(left, 1u << 30));
    crc = crc32(crc, p, n);
    p += n;
    left -= n;
  }
  return static_cast<uint32_t>(crc);
}

uint32_t LoadLe32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint32_t>(u[0]) | static_cast<uint32_t>(u[1]) << 8 | static_cast<uint32_t>(u[2]) << 16 |
         static_cast<uint32_t>(u[3]) << 24;
}

uint64_t LoadLe64(const char* p) {
  return static_cast<uint64_t>(LoadLe32(p)) | static_cast<uint64_t>(LoadLe32(p + 4)) << 32;
}

void AppendLe32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void AppendLe64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::string DigestHex(std::string_view raw) { return base::HexEncode(raw); }

std::optional<std::string> hexTo32(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  auto raw = base::HexDecode(text);
  if (!raw || raw->size() != 32) return std::nullopt;
  return std::move(*raw);
}

namespace {
std::string frame(std::string_view magic, std::string_view payload) {
  std::string out;
  out.reserve(kBlobHeaderSize + payload.size());
  out.append(magic);
  AppendLe32(out, Crc32(payload));
  out.append(payload);
  return out;
}
}  // namespace

std::string encodeBlob(std::string_view data) { return frame(kUncompressedMagic, data); }
std::string encodeCompressedBlob(std::string_view frame_bytes) { return frame(kCompressedMagic, frame_bytes); }

std::string blobHeader(std::string_view magic, std::string_view payload) {
  std::string head(magic);
  AppendLe32(head, Crc32(payload));
  return head;
}

ZstdCompressor::ZstdCompressor() = default;

ZstdCompressor::~ZstdCompressor() {
  for (auto* c : free_) ZSTD_freeCCtx(c);
}

Result<std::string> ZstdCompressor::Compress(std::string_view data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  CORVID_ASSIGN_OR_RETURN(size_t n, CompressInto(data, out.data(), out.size()));
  out.resize(n);
  return out;
}

Result<size_t> ZstdCompressor::CompressInto(std::string_view data, char* out, size_t cap) {
  ZSTD_CCtx* cctx = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!free_.empty()) {
      cctx = free_.back();
      free_.pop_back();
    }
  }
  if (cctx == nullptr) {
    cctx = ZSTD_createCCtx();
    if (cctx == nullptr) return Unexpected(Error("zstd: Kompressor konnte nicht angelegt werden"));
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 1);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 0);
  }
  const size_t n = ZSTD_compress2(cctx, out, cap, data.data(), data.size());
  {
    std::lock_guard<std::mutex> lock(mu_);
    free_.push_back(cctx);
  }
  if (ZSTD_isError(n)) return Unexpected(Errorf("zstd: %s", ZSTD_getErrorName(n)));
  return n;
}

ZstdDecoder::ZstdDecoder(size_t limit) : limit_(limit) {}

ZstdDecoder::~ZstdDecoder() {
  for (auto* d : free_) ZSTD_freeDCtx(d);
}

ZSTD_DCtx* ZstdDecoder::take() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!free_.empty()) {
      auto* d = free_.back();
      free_.pop_back();
      return d;
    }
  }
  ZSTD_DCtx* d = ZSTD_createDCtx();
  if (d == nullptr) return nullptr;
  // A frame may demand a window as large as its content; nothing decoded
  // here is larger than the limit, so refuse bigger windows up front.
  int log = 10;
  while (log < 31 && (size_t{1} << log) < limit_) ++log;
  ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, std::max(log, 20));
  return d;
}

void ZstdDecoder::give(ZSTD_DCtx* d) {
  ZSTD_DCtx_reset(d, ZSTD_reset_session_only);
  std::lock_guard<std::mutex> lock(mu_);
  free_.push_back(d);
}

Result<std::string> ZstdDecoder::Decode(std::string_view data) {
  ZSTD_DCtx* d = take();
  if (d == nullptr) return Unexpected(Error("zstd: Dekompressor konnte nicht angelegt werden"));
  struct Giver {
    ZstdDecoder* self;
    ZSTD_DCtx* d;
    ~Giver() { self->give(d); }
  } giver{this, d};
  auto too_large = [&] { return Unexpected(Errorf("zstd: entpackte Daten größer als %d Bytes", limit_)); };

  const unsigned long long declared = ZSTD_getFrameContentSize(data.data(), data.size());
  if (declared == ZSTD_CONTENTSIZE_ERROR) return Unexpected(Error("zstd: ungültiger Frame-Kopf"));
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared > limit_) return too_large();
  std::string out(declared != ZSTD_CONTENTSIZE_UNKNOWN ? static_cast<size_t>(declared)
                                                       : std::min<size_t>(limit_, 64 * 1024),
                  '\0');
  size_t filled = 0;
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  size_t last = 1;
  while (in.pos < in.size || last != 0) {
    if (filled == out.size()) {
      if (out.size() >= limit_) {
        // A full output may still be complete: only more output is an error.
        char probe = 0;
        ZSTD_outBuffer o{&probe, 1, 0};
        last = ZSTD_decompressStream(d, &o, &in);
        if (ZSTD_isError(last)) return Unexpected(Errorf("zstd: %s", ZSTD_getErrorName(last)));
        if (o.pos > 0) return too_large();
        if (in.pos >= in.size && last != 0) return Unexpected(Error("zstd: Daten enden mitten im Frame"));
        continue;
      }
      out.resize(std::min(limit_, std::max<size_t>(out.size() * 2, 64 * 1024)));
    }
    ZSTD_outBuffer o{out.data() + filled, out.size() - filled, 0};
    last = ZSTD_decompressStream(d, &o, &in);
    if (ZSTD_isError(last)) return Unexpected(Errorf("zstd: %s", ZSTD_getErrorName(last)));
    filled += o.pos;
    if (in.pos >= in.size && last != 0 && o.pos < o.size) {
      return Unexpected(Error("zstd: Daten enden mitten im Frame"));
    }
  }
  out.resize(filled);
  return out;
}

Result<std::string> decodeBlob(std::string_view blob, ZstdDecoder& decoder) {
  if (blob.size() < kBlobHeaderSize) return Unexpected(Errorf("Blob zu kurz (%d Bytes)", blob.size()));
  const std::string_view magic = blob.substr(0, 8);
  if (magic == kUncompressedMagic) return std::string(blob.substr(kBlobHeaderSize));
  if (magic == kCompressedMagic) return decoder.Decode(blob.substr(kBlobHeaderSize));
  return Unexpected(Error("Blob: unbekannte/verschlüsselte Magic"));
}

}  // namespace corvid::pbs
