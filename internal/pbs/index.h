// The server's index files, as the reader and the backup session get them
// back: a fixed index (one digest per fixed-size chunk of an image) and a
// dynamic index (end offset and digest per variable-size chunk of an
// archive). Both come from the server and are validated before use, so a
// damaged or hostile index ends in a clear error instead of wrong positions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvid::pbs {

inline constexpr std::string_view kFixedIndexMagic{"\x2F\x7F\x41\xED\x91\xFD\x0F\xCD", 8};
inline constexpr std::string_view kDynamicIndexMagic{"\x1C\x91\x4E\xA5\x19\xBA\xB3\xCD", 8};
inline constexpr size_t kIndexHeaderSize = 4096;
inline constexpr size_t kFixedEntrySize = 32;
inline constexpr size_t kDynamicEntrySize = 40;

// A parsed fixed index.
struct FixedIndex {
  int64_t Size = 0;                  // image size in bytes
  int64_t ChunkSize = 0;             // bytes per chunk
  std::vector<std::string> Digests;  // 64 lower-case hex digits per position
};

// One entry of a dynamic index.
struct DidxEntry {
  uint64_t End = 0;    // archive position just after the chunk
  std::string Digest;  // 64 lower-case hex digits
};

// Checks, beyond the format's own fields: a chunk size from 1 byte to
// 16 MiB, an image size that is not negative, whole entries only, and
// exactly as many entries as the size needs.
Result<FixedIndex> parseFixedIndex(std::string_view data, std::string_view name);

// Checks: the header and magic, whole entries only, end offsets that rise
// strictly and chunks of at most 16 MiB. Errors name the archive:
// "DIDX %s: zu kurz", "DIDX %s: falsche Magic" and the entry checks.
Result<std::vector<DidxEntry>> parseDynamicIndex(std::string_view data, std::string_view name);

// SHA-256 over the 32-byte digests in order (the fixed index checksum), and
// over end offset (8 bytes, little-endian) and digest per chunk (the dynamic
// one); both as raw 32 bytes.
std::string fixedIndexChecksum(const std::vector<std::string>& raw_digests);
std::string dynamicIndexChecksum(const std::vector<DidxEntry>& entries);

}  // namespace corvid::pbs
