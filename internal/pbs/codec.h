// Blob framing of the backup server: every chunk, the manifest and the file
// lists travel as a blob (8-byte magic, CRC-32 of what follows the header,
// payload). Chunks are named by the 32-byte digest of their plain data.
//
// Everything that comes back from the server is decoded under a size cap, so
// a hostile answer cannot make the client allocate without bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct ZSTD_CCtx_s;
struct ZSTD_DCtx_s;

namespace corvid::pbs {

inline constexpr std::string_view kUncompressedMagic{"\x42\xAB\x38\x07\xBE\x83\x70\xA1", 8};
inline constexpr std::string_view kCompressedMagic{"\x31\xB9\x58\x42\x6F\xB6\xA3\x7F", 8};
inline constexpr std::string_view kEncryptedMagic{"\x7B\x67\x85\xBE\x22\x2D\x4C\xF0", 8};

inline constexpr size_t kBlobHeaderSize = 12;
inline constexpr size_t kEncryptedHeaderSize = 44;
// Largest chunk any client writes (the server refuses bigger ones).
inline constexpr size_t kMaxChunkSize = 16u << 20;
// Largest stored chunk blob: a chunk plus the encrypted header and slack for
// a Zstandard frame that did not shrink.
inline constexpr size_t kMaxChunkBlobSize = kMaxChunkSize + 1024;
// Largest file blob (manifest, file list) the client decodes.
inline constexpr size_t kMaxFileBlobSize = 128u << 20;
// Largest blob the server stores (its "encoded-size" limit): room for one
// chunk of data in an encrypted blob.
inline constexpr size_t kMaxUploadBlobSize = kMaxChunkSize + kEncryptedHeaderSize;

// CRC-32 (IEEE, as zlib computes it); with carry-less multiplication where
// the CPU has it.
uint32_t Crc32(std::string_view data);
// The CRC-32 of earlier bytes (crc) continued over data.
uint32_t Crc32Update(uint32_t crc, std::string_view data);

uint32_t LoadLe32(const char* p);
uint64_t LoadLe64(const char* p);
void AppendLe32(std::string& out, uint32_t v);
void AppendLe64(std::string& out, uint64_t v);

// 64 lower-case hex digits of a 32-byte digest.
std::string DigestHex(std::string_view raw);
// The 32 raw bytes of a 64-digit hex digest; nullopt for any other text.
std::optional<std::string> hexTo32(std::string_view text);

// Magic, CRC-32 of data, data.
std::string encodeBlob(std::string_view data);
// Magic, CRC-32 of the frame, the frame.
std::string encodeCompressedBlob(std::string_view frame);
// The 12-byte header of a blob with this magic and payload.
std::string blobHeader(std::string_view magic, std::string_view payload);

// Zstandard at level 1 without worker threads. One object serves all the
// uploader tasks of a client: each compression takes a context from a small
// pool, so several chunks compress at once.
class ZstdCompressor {
 public:
  ZstdCompressor();
  ~ZstdCompressor();
  ZstdCompressor(const ZstdCompressor&) = delete;
  ZstdCompressor& operator=(const ZstdCompressor&) = delete;

  // One frame holding all of data.
  Result<std::string> Compress(std::string_view data);
  // The frame into out (at least ZSTD_compressBound of the data); its size.
  Result<size_t> CompressInto(std::string_view data, char* out, size_t cap);
  // Whether Zstandard would hardly shrink data (random bytes, data that is
  // compressed already), judged from kSamples pieces of kSampleSize bytes
  // spread evenly over it: true when together they shrink by less than
  // 1/32. A chunk judged so is stored uncompressed without compressing it
  // whole. Data under kSampledSize bytes is never judged (false).
  bool LooksIncompressible(std::string_view data);
  static constexpr size_t kSamples = 8;
  static constexpr size_t kSampleSize = 8u << 10;
  static constexpr size_t kSampledSize = 256u << 10;

 private:
  ZSTD_CCtx_s* take();
  void give(ZSTD_CCtx_s* cctx);
  std::mutex mu_;
  std::vector<ZSTD_CCtx_s*> free_;
};

// Zstandard decoding with a cap on the decoded size; shared by parallel
// fetches (contexts are pooled like the compressor's).
class ZstdDecoder {
 public:
  explicit ZstdDecoder(size_t limit);
  ~ZstdDecoder();
  ZstdDecoder(const ZstdDecoder&) = delete;
  ZstdDecoder& operator=(const ZstdDecoder&) = delete;

  // Every frame in data, decoded; fails when the output would pass the limit.
  Result<std::string> Decode(std::string_view data);
  // Decode into out, whose memory is reused.
  Result<void> DecodeInto(std::string_view data, std::string& out);
  size_t limit() const { return limit_; }

 private:
  ZSTD_DCtx_s* take();
  void give(ZSTD_DCtx_s* d);
  size_t limit_;
  std::mutex mu_;
  std::vector<ZSTD_DCtx_s*> free_;
};

// Decodes a stored file blob: plain or compressed (the CRC is not checked).
// Errors: "Blob zu kurz (%d Bytes)", "Blob: unbekannte/verschlüsselte Magic",
// or the decoder's.
Result<std::string> decodeBlob(std::string_view blob, ZstdDecoder& decoder);

}  // namespace corvid::pbs
