/*
 * Builds and opens blobs and supplies the checksum, byte-order and Zstandard pieces they rest on.
 * On the way out, a payload is checksummed and gets a magic and a little-endian CRC-32 in front;
 * on the way in, decodeBlob picks by magic between copying the payload and passing it to a
 * ZstdDecoder. Compressor and decoder each keep a mutex-guarded list of idle contexts: a call
 * takes one, works on it without the lock and gives it back, so concurrent calls never share a
 * context.
 */
#include "pbs/codec.h"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/encoding.h"
#include "base/format.h"

namespace corvid::pbs {

namespace {

// zlib's CRC-32 from crc on (zlib takes 32-bit lengths).
uint32_t zlibCrc32(uint32_t crc, const unsigned char* p, size_t len) {
  // With len 0 the loop is skipped and crc comes back unchanged, even for a null p, for which zlib
  // itself would return its initial value 0. A 2.5 GiB buffer takes three rounds: 1, 1 and 0.5
  // GiB.
  uLong c = crc;
  while (len > 0) {
    const uInt n = static_cast<uInt>(std::min<size_t>(len, 1u << 30));
    c = crc32(c, p, n);
    p += n;
    len -= n;
  }
  return static_cast<uint32_t>(c);
}

#if defined(__x86_64__)
// CRC-32 by carry-less multiplication: four 128-bit lanes are folded
// forward over 64 bytes at a time, then into one lane, then reduced to 32
// bits (Barrett). The constants are powers of x modulo the bit-reflected
// polynomial 0x1DB710641 ("Fast CRC Computation for Generic Polynomials
// Using PCLMULQDQ"). Takes the inverted state and len >= 64, a multiple of
// 16; returns the inverted state.
#define CORVID_CLMUL __attribute__((target("pclmul,sse4.1")))

CORVID_CLMUL inline __m128i load16(const unsigned char* q) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
}

// x carried forward by the distance k stands for, added to next.
CORVID_CLMUL inline __m128i fold(__m128i x, __m128i k, __m128i next) {
  // The low half of x is multiplied by the low half of k and the high half by the high half, so
  // each constant pair holds one multiplier per half.
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

// For 160 bytes, 64 are loaded into the lanes, one round of the first loop folds in 64 more, the
// lanes merge, and the second loop takes the last 32 in two steps.
CORVID_CLMUL uint32_t foldCrc32(uint32_t crc, const unsigned char* p, size_t len) {
  const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
  const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
  const __m128i k5 = _mm_set_epi64x(0, 0x0163cd6124);
  const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);
  const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
  // The running state is XORed into the first four message bytes, which is how a CRC continues
  // from earlier data.
  __m128i x1 = _mm_xor_si128(load16(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x2 = load16(p + 16);
  __m128i x3 = load16(p + 32);
  __m128i x4 = load16(p + 48);
  p += 64;
  len -= 64;
  while (len >= 64) {
    // k1k2 carries a lane 64 bytes forward, onto the same lane of the next block; k3k4, used
    // below, carries it 16 bytes, onto its neighbour. The pairs are not interchangeable.
    x1 = fold(x1, k1k2, load16(p));
    x2 = fold(x2, k1k2, load16(p + 16));
    x3 = fold(x3, k1k2, load16(p + 32));
    x4 = fold(x4, k1k2, load16(p + 48));
    p += 64;
    len -= 64;
  }
  x1 = fold(x1, k3k4, x2);
  x1 = fold(x1, k3k4, x3);
  x1 = fold(x1, k3k4, x4);
  while (len >= 16) {
    x1 = fold(x1, k3k4, load16(p));
    p += 16;
    len -= 16;
  }
  // 128 bits to 64, then to 32 by Barrett reduction.
  __m128i x2r = _mm_clmulepi64_si128(x1, k3k4, 0x10);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2r);
  x2r = _mm_srli_si128(x1, 4);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k5, 0x00), x2r);
  // Selector 0x10 takes the high half of poly, the Barrett quotient constant; 0x00 on the next
  // line takes the low half, the polynomial itself. The remainder ends up in the second 32-bit
  // word.
  x2r = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), poly, 0x10);
  x2r = _mm_clmulepi64_si128(_mm_and_si128(x2r, low32), poly, 0x00);
  x1 = _mm_xor_si128(x1, x2r);
  return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

// Must be true before foldCrc32 is called, since that function is compiled for instructions a
// baseline x86-64 CPU may lack. The CPU is asked once and the answer kept.
bool haveClmul() {
  static const bool yes = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return yes;
}
#endif

}  // namespace

uint32_t Crc32(std::string_view data) { return Crc32Update(0, data); }

uint32_t Crc32Update(uint32_t crc, std::string_view data) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t len = data.size();
#if defined(__x86_64__)
  // zlib 1.2 has no such path on x86: the folding is several times faster
  // than its tables on chunk-sized data.
  if (len >= 64 && haveClmul()) {
    // Rounds down to a multiple of 16: of 100 bytes, 96 are folded and the last 4 go to zlib
    // below.
    const size_t bulk = len & ~size_t{15};
    // zlib's CRC values are the complement of the internal state the folding works on, hence the
    // inversion on the way in and out.
    crc = ~foldCrc32(~crc, p, bulk);
    p += bulk;
    len -= bulk;
  }
#endif
  return zlibCrc32(crc, p, len);
}

// Reads four bytes at any alignment without a bounds check, so the caller must guarantee them.
// Going through unsigned char keeps bytes from 0x80 up from sign-extending into the higher ones.
// Bytes 78 56 34 12 give 0x12345678.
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
  // The length test alone does not prove that the text was hex, so the decoded result is checked
  // too.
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

// Gives the same 12 bytes that frame() puts in front, without copying the payload.
std::string blobHeader(std::string_view magic, std::string_view payload) {
  std::string head(magic);
  AppendLe32(head, Crc32(payload));
  return head;
}

ZstdCompressor::ZstdCompressor() = default;

ZstdCompressor::~ZstdCompressor() {
  // Only idle contexts are in the list, so no call may still be running when the object is
  // destroyed.
  for (auto* c : free_) ZSTD_freeCCtx(c);
}

Result<std::string> ZstdCompressor::Compress(std::string_view data) {
  // Sized for the worst case, so the frame fits even if data does not shrink; the string is then
  // cut to the real length.
  std::string out(ZSTD_compressBound(data.size()), '\0');
  CORVID_ASSIGN_OR_RETURN(size_t n, CompressInto(data, out.data(), out.size()));
  out.resize(n);
  return out;
}

ZSTD_CCtx* ZstdCompressor::take() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!free_.empty()) {
      ZSTD_CCtx* cctx = free_.back();
      free_.pop_back();
      return cctx;
    }
  }
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  if (cctx == nullptr) return nullptr;
  // Set once per context: ZSTD_compress2 keeps parameters from one frame to the next, so pooled
  // contexts need no new setup.
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 1);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 0);
  return cctx;
}

void ZstdCompressor::give(ZSTD_CCtx* cctx) {
  std::lock_guard<std::mutex> lock(mu_);
  free_.push_back(cctx);
}

Result<size_t> ZstdCompressor::CompressInto(std::string_view data, char* out, size_t cap) {
  ZSTD_CCtx* cctx = take();
  if (cctx == nullptr) return Unexpected(Error("zstd: Kompressor konnte nicht angelegt werden"));
  const size_t n = ZSTD_compress2(cctx, out, cap, data.data(), data.size());
  // The context can go back before the result is checked, because ZSTD_compress2 starts a fresh
  // frame on each call, even after an error.
  give(cctx);
  if (ZSTD_isError(n)) return Unexpected(Errorf("zstd: %s", ZSTD_getErrorName(n)));
  return n;
}

bool ZstdCompressor::LooksIncompressible(std::string_view data) {
  if (data.size() < kSampledSize) return false;
  ZSTD_CCtx* cctx = take();
  if (cctx == nullptr) return false;
  // The 512 spare bytes leave room for a piece that grows when compressed.
  char out[kSampleSize + 512];
  size_t sampled = 0, packed = 0;
  // Spreads the pieces so that the last ends at or just before the end of data. For 262144 bytes
  // the stride is 253952 / 7 = 36278, and the eighth piece covers 253946 to 262138.
  const size_t stride = (data.size() - kSampleSize) / (kSamples - 1);
  for (size_t i = 0; i < kSamples; ++i) {
    const size_t n = ZSTD_compress2(cctx, out, sizeof out, data.data() + i * stride, kSampleSize);
    if (ZSTD_isError(n)) {
      give(cctx);
      return false;
    }
    sampled += kSampleSize;
    packed += n;
  }
  give(cctx);
  // With 65536 bytes sampled, the answer is true once the packed total exceeds 63488.
  return packed > sampled - sampled / 32;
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
  // The window limit is the power of two that covers limit_, but at least 1 MiB: a 16 MiB limit
  // gives 24, a 100 KiB limit gives 17, raised to 20.
  ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, std::max(log, 20));
  return d;
}

void ZstdDecoder::give(ZSTD_DCtx* d) {
  // A failed or truncated decode leaves the context in the middle of a frame. Resetting only the
  // session clears that and keeps the window limit set in take().
  ZSTD_DCtx_reset(d, ZSTD_reset_session_only);
  std::lock_guard<std::mutex> lock(mu_);
  free_.push_back(d);
}

Result<std::string> ZstdDecoder::Decode(std::string_view data) {
  std::string out;
  CORVID_TRY(DecodeInto(data, out));
  return out;
}

Result<void> ZstdDecoder::DecodeInto(std::string_view data, std::string& out) {
  ZSTD_DCtx* d = take();
  if (d == nullptr) return Unexpected(Error("zstd: Dekompressor konnte nicht angelegt werden"));
  // Returns the context on every exit path, including the many early error returns. After an
  // error, out may hold partial or filler bytes.
  struct Giver {
    ZstdDecoder* self;
    ZSTD_DCtx* d;
    ~Giver() { self->give(d); }
  } giver{this, d};
  auto too_large = [&] { return Unexpected(Errorf("zstd: entpackte Daten größer als %d Bytes", limit_)); };

  const unsigned long long declared = ZSTD_getFrameContentSize(data.data(), data.size());
  if (declared == ZSTD_CONTENTSIZE_ERROR) return Unexpected(Error("zstd: ungültiger Frame-Kopf"));
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared > limit_) return too_large();
  // The declared size covers only the first frame and just sets the starting buffer; the loop
  // enforces the limit on what is really produced.
  out.resize(declared != ZSTD_CONTENTSIZE_UNKNOWN ? static_cast<size_t>(declared)
                                                : std::min<size_t>(limit_, 64 * 1024));
  size_t filled = 0;
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  size_t last = 1;
  // A last of 0 means a frame is complete and flushed. Remaining input then starts another frame,
  // while a nonzero last with all input read can mean output still waiting for room.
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
    // With input used up and room left in the output, the decoder has nothing more to flush, so an
    // unfinished frame means truncated data. A full output proves nothing yet and gets another
    // round.
    if (in.pos >= in.size && last != 0 && o.pos < o.size) {
      return Unexpected(Error("zstd: Daten enden mitten im Frame"));
    }
  }
  out.resize(filled);
  return {};
}

Result<std::string> decodeBlob(std::string_view blob, ZstdDecoder& decoder) {
  // Guarantees that both substr calls below stay in range. Exactly 12 bytes pass: a plain blob
  // then yields an empty string, a compressed one the decoder's frame header error.
  if (blob.size() < kBlobHeaderSize) return Unexpected(Errorf("Blob zu kurz (%d Bytes)", blob.size()));
  const std::string_view magic = blob.substr(0, 8);
  if (magic == kUncompressedMagic) return std::string(blob.substr(kBlobHeaderSize));
  if (magic == kCompressedMagic) return decoder.Decode(blob.substr(kBlobHeaderSize));
  return Unexpected(Error("Blob: unbekannte/verschlüsselte Magic"));
}

}  // namespace corvid::pbs
