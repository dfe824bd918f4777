/*
 * Reads and writes blobs and index files as byte strings in memory; ReadWholeFile alone touches
 * the disk. A blob is a magic, a CRC and a body: OpenBlob picks the layout through KindOf, checks
 * the CRC and only then unpacks, while PlainBlob and CompressedBlob build the same layout. An
 * index is a 4096-byte header followed by fixed-width records, so the parsers and writers must
 * agree on every offset. Numbers are stored low byte first, and digests travel as 32 raw bytes,
 * with Hex and Unhex converting to and from text.
 */
#include "testing/pbsserver/format.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

namespace corvid::testkit::pbsfmt {

namespace {
const unsigned char kPlain[8] = {66, 171, 56, 7, 190, 131, 112, 161};
const unsigned char kCompressed[8] = {49, 185, 88, 66, 111, 182, 163, 127};
const unsigned char kEncrypted[8] = {123, 103, 133, 190, 34, 45, 76, 240};
const unsigned char kFixed[8] = {47, 127, 65, 237, 145, 253, 15, 205};
const unsigned char kDynamic[8] = {28, 145, 78, 165, 25, 186, 179, 205};

// The size test comes first, so input shorter than 8 bytes matches no magic and is not read past
// its end.
bool hasMagic(std::string_view d, const unsigned char* m) { return d.size() >= 8 && std::memcmp(d.data(), m, 8) == 0; }

// Starts at the highest byte: 01 02 followed by six zeros gives 0x0201, or 513. The cast to
// unsigned char keeps bytes from 0x80 up from being sign-extended over the others.
uint64_t le64(const char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}
// Overwrites bytes in place and never grows s, so the caller must have sized it to at least at +
// 8.
void put64(std::string& s, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
void put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Fills bytes 0 to 31: magic, 16 random bytes, then the time in seconds. The rest stays zero for
// the writers, which put the checksum at 32. Two indexes of the same chunks thus differ in their
// headers but not in their checksums.
std::string header(const unsigned char* magic) {
  std::string h(4096, '\0');
  std::memcpy(h.data(), magic, 8);
  unsigned char uuid[16];
  RAND_bytes(uuid, sizeof uuid);
  std::memcpy(h.data() + 8, uuid, 16);
  put64(h, 24, static_cast<uint64_t>(std::time(nullptr)));
  return h;
}
}  // namespace

bool ReadWholeFile(const std::string& path, std::string* out) {
  // One buffer of the file's size, filled by few reads: the server answers
  // chunk requests in parallel, and growing buffers cost more than reading.
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  // On each failure return *out keeps its former content; it is assigned only at the end.
  if (!f) return false;
  const std::streamoff size = f.tellg();
  if (size < 0) return false;
  f.seekg(0);
  std::string data(static_cast<size_t>(size), '\0');
  if (size > 0 && !f.read(data.data(), size)) return false;
  // A file that grew meanwhile: take the rest too.
  char tail[4096];
  while (f.read(tail, sizeof tail) || f.gcount() > 0) data.append(tail, static_cast<size_t>(f.gcount()));
  *out = std::move(data);
  return true;
}

BlobKind KindOf(std::string_view blob) {
  if (hasMagic(blob, kPlain)) return BlobKind::kPlain;
  if (hasMagic(blob, kCompressed)) return BlobKind::kCompressed;
  if (hasMagic(blob, kEncrypted)) return BlobKind::kEncrypted;
  return BlobKind::kUnknown;
}

std::string Sha256(std::string_view data) {
  unsigned char out[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(out), 32);
}

std::string Hex(std::string_view raw) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps c >> 4 within 0 to 15; a negative char would index before the table.
  for (unsigned char c : raw) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

bool IsLowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<std::string> Unhex(std::string_view hex) {
  if (!IsLowerHex64(hex)) return std::nullopt;
  std::string out(32, '\0');
  for (size_t i = 0; i < 32; ++i) {
    // Needs no error case, as IsLowerHex64 has let only 0-9 and a-f through. "a7" becomes 10 << 4
    // | 7, or 167.
    auto v = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    out[i] = static_cast<char>(v(hex[2 * i]) << 4 | v(hex[2 * i + 1]));
  }
  return out;
}

uint32_t Crc(std::string_view data) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

std::optional<std::string_view> OpenBlob(std::string_view blob, size_t limit, std::string* storage,
                                         std::string* why) {
  const BlobKind kind = KindOf(blob);
  // Magic and CRC take 12 bytes. An encrypted blob has 32 more before its ciphertext; the CRC does
  // not cover these.
  const size_t head = kind == BlobKind::kEncrypted ? 44 : 12;
  if (kind == BlobKind::kUnknown || blob.size() < head) {
    *why = "unknown blob magic or short blob";
    return std::nullopt;
  }
  const std::string_view body = blob.substr(head);
  uint32_t crc = 0;
  for (int i = 3; i >= 0; --i) crc = (crc << 8) | static_cast<unsigned char>(blob[8 + i]);
  if (Crc(body) != crc) {
    *why = "blob has wrong CRC checksum";
    return std::nullopt;
  }
  if (kind != BlobKind::kCompressed) return body;
  const unsigned long long n = ZSTD_getFrameContentSize(body.data(), body.size());
  // The size the frame declares is tested before any memory is taken for it. A frame that declares
  // none is refused, because the buffer is sized from it.
  if (n == ZSTD_CONTENTSIZE_ERROR || n == ZSTD_CONTENTSIZE_UNKNOWN || n > limit) {
    *why = "bad or oversized zstd frame";
    return std::nullopt;
  }
  // A storage kept by the caller is reused as it is: only growing it
  // clears memory.
  if (storage->size() < n) {
    storage->clear();  // nothing to keep: grown without copying
    storage->resize(static_cast<size_t>(n));
  }
  // The capacity passed is n, not storage->size(): a reused storage may be larger, and the output
  // must still not exceed the declared size.
  const size_t r = ZSTD_decompress(storage->data(), static_cast<size_t>(n), body.data(), body.size());
  if (ZSTD_isError(r) || r != n) {
    *why = "zstd decompression failed";
    return std::nullopt;
  }
  // Only the first n bytes belong to this blob; older data may follow them. The view holds until
  // storage is next changed.
  return std::string_view(storage->data(), static_cast<size_t>(n));
}

std::string PlainBlob(std::string_view data) {
  std::string b(12, '\0');
  std::memcpy(b.data(), kPlain, 8);
  put32(b, 8, Crc(data));
  b.append(data);
  return b;
}

std::string CompressedBlob(std::string_view data) {
  std::string frame(ZSTD_compressBound(data.size()), '\0');
  // The buffer starts at zstd's worst-case size and is cut to the length really written.
  frame.resize(ZSTD_compress(frame.data(), frame.size(), data.data(), data.size(), 3));
  std::string b(12, '\0');
  std::memcpy(b.data(), kCompressed, 8);
  // The CRC is taken over the compressed frame, not over data, since OpenBlob checks it before
  // decompressing.
  put32(b, 8, Crc(frame));
  b.append(frame);
  return b;
}

std::optional<FixedIndexFile> ParseFixed(std::string_view data, std::string* why) {
  // Records are 32 bytes wide: 4160 bytes hold two digests, 4100 are refused, and a bare header
  // gives an empty index.
  if (data.size() < 4096 || !hasMagic(data, kFixed) || (data.size() - 4096) % 32 != 0) {
    *why = "not a fixed index";
    return std::nullopt;
  }
  FixedIndexFile f;
  // Passed on as stored; comparing it with FixedCsum of the digests is left to the caller.
  f.csum = std::string(data.substr(32, 32));
  f.size = le64(data.data() + 64);
  f.chunk_size = le64(data.data() + 72);
  for (size_t off = 4096; off < data.size(); off += 32) f.digests.emplace_back(data.substr(off, 32));
  return f;
}

std::optional<DynamicIndexFile> ParseDynamic(std::string_view data, std::string* why) {
  if (data.size() < 4096 || !hasMagic(data, kDynamic) || (data.size() - 4096) % 40 != 0) {
    *why = "not a dynamic index";
    return std::nullopt;
  }
  DynamicIndexFile f;
  f.csum = std::string(data.substr(32, 32));
  for (size_t off = 4096; off < data.size(); off += 40) {
    // Each record is an 8-byte end offset, then the digest. The offsets are not checked for order
    // here.
    f.entries.emplace_back(le64(data.data() + off), std::string(data.substr(off + 8, 32)));
  }
  return f;
}

std::string FixedCsum(const std::vector<std::string>& raw_digests) {
  std::string all;
  for (const auto& d : raw_digests) all += d;
  return Sha256(all);
}

// Hashes the very bytes WriteDynamic puts after the header, 40 per entry, so a change to the
// record layout must be made in both.
std::string DynamicCsum(const std::vector<std::pair<uint64_t, std::string>>& entries) {
  std::string all;
  for (const auto& [end, d] : entries) {
    std::string le(8, '\0');
    put64(le, 0, end);
    all += le + d;
  }
  return Sha256(all);
}

// Each digest must be 32 raw bytes, not hex, or ParseFixed will split the records at the wrong
// places.
std::string WriteFixed(uint64_t size, uint64_t chunk_size, const std::vector<std::string>& raw_digests) {
  std::string out = header(kFixed);
  const std::string csum = FixedCsum(raw_digests);
  std::memcpy(out.data() + 32, csum.data(), 32);
  put64(out, 64, size);
  put64(out, 72, chunk_size);
  for (const auto& d : raw_digests) out += d;
  return out;
}

std::string WriteDynamic(const std::vector<std::pair<uint64_t, std::string>>& entries) {
  std::string out = header(kDynamic);
  const std::string csum = DynamicCsum(entries);
  std::memcpy(out.data() + 32, csum.data(), 32);
  for (const auto& [end, d] : entries) {
    std::string le(8, '\0');
    put64(le, 0, end);
    out += le + d;
  }
  return out;
}

}  // namespace corvid::testkit::pbsfmt
