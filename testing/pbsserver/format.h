// The test server's own reading and writing of the backup server's blob and
// index formats. Written apart from the client's codec (straight on zlib,
// libzstd and OpenSSL), so that a fault shared by both cannot hide.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvid::testkit::pbsfmt {

enum class BlobKind { kPlain, kCompressed, kEncrypted, kUnknown };

// The whole content of a file; false when it cannot be read.
bool ReadWholeFile(const std::string& path, std::string* out);

BlobKind KindOf(std::string_view blob);
std::string Sha256(std::string_view data);  // raw 32 bytes
std::string Hex(std::string_view raw);
std::optional<std::string> Unhex(std::string_view hex);  // 64 lower-case digits only
bool IsLowerHex64(std::string_view s);
uint32_t Crc(std::string_view data);

// Checks magic and CRC; for plain and compressed blobs returns the decoded
// data (at most limit bytes), for encrypted ones the ciphertext. The result
// points into blob, or into *storage for compressed blobs. Sets *why on
// failure.
std::optional<std::string_view> OpenBlob(std::string_view blob, size_t limit, std::string* storage,
                                         std::string* why);
// A plain blob, and a compressed one (zstd level 3).
std::string PlainBlob(std::string_view data);
std::string CompressedBlob(std::string_view data);

struct FixedIndexFile {
  uint64_t size = 0;
  uint64_t chunk_size = 0;
  std::string csum;                  // raw, from the header
  std::vector<std::string> digests;  // raw
};
struct DynamicIndexFile {
  std::string csum;
  std::vector<std::pair<uint64_t, std::string>> entries;  // end offset, raw digest
};
std::optional<FixedIndexFile> ParseFixed(std::string_view data, std::string* why);
std::optional<DynamicIndexFile> ParseDynamic(std::string_view data, std::string* why);
std::string WriteFixed(uint64_t size, uint64_t chunk_size, const std::vector<std::string>& raw_digests);
std::string WriteDynamic(const std::vector<std::pair<uint64_t, std::string>>& entries);
std::string FixedCsum(const std::vector<std::string>& raw_digests);
std::string DynamicCsum(const std::vector<std::pair<uint64_t, std::string>>& entries);

}  // namespace corvid::testkit::pbsfmt
