/*
 * Decodes the fixed and the dynamic index format and computes the checksum of each. Both parsers
 * check the header length and magic, then that the table holds whole entries, before they read an
 * entry, so the computed offsets stay inside the data. They return digests as hex text, while the
 * checksums hash raw bytes: the fixed one is given raw digests, the dynamic one converts each
 * entry back. The functions share no state.
 */
#include "pbs/index.h"

#include <limits>

#include "base/format.h"
#include "crypto/crypto.h"
#include "pbs/codec.h"

namespace corvid::pbs {

Result<FixedIndex> parseFixedIndex(std::string_view data, std::string_view name) {
  if (data.size() < kIndexHeaderSize) return Unexpected(Errorf("FIDX %s: zu kurz (%d Bytes)", name, data.size()));
  if (data.substr(0, 8) != kFixedIndexMagic) return Unexpected(Errorf("FIDX %s: falsche Magic", name));
  const uint64_t size = LoadLe64(data.data() + 64);
  const uint64_t chunk = LoadLe64(data.data() + 72);
  const auto chunk_signed = static_cast<int64_t>(chunk);
  // The signed view turns values above the int64_t range negative, so they are refused and
  // reported as such. Refusing 0 here also protects the division below.
  if (chunk_signed <= 0 || chunk > kMaxChunkSize) {
    return Unexpected(Errorf("FIDX %s: ungültige ChunkSize %d", name, chunk_signed));
  }
  if (size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return Unexpected(Errorf("FIDX %s: ungültige Größe %d", name, size));
  }
  const size_t table = data.size() - kIndexHeaderSize;
  if (table % kFixedEntrySize != 0) {
    return Unexpected(Errorf("FIDX %s: unvollständiger Eintrag am Ende (%d Bytes)", name, table % kFixedEntrySize));
  }
  const uint64_t count = table / kFixedEntrySize;
  // Rounds up: 10 MiB in 4 MiB chunks gives 2 whole chunks and a rest, so 3 entries. A size of 0
  // needs none.
  const uint64_t expected = size / chunk + (size % chunk != 0 ? 1 : 0);
  if (count != expected) {
    return Unexpected(Errorf("FIDX %s: %d Einträge, für %d Bytes in Chunks zu %d Bytes erwartet %d", name, count, size,
                             chunk, expected));
  }
  FixedIndex idx;
  idx.Size = static_cast<int64_t>(size);
  idx.ChunkSize = chunk_signed;
  // count comes from the length of the data, not from a header field, so the memory reserved is
  // bounded by the input.
  idx.Digests.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    idx.Digests.push_back(DigestHex(data.substr(kIndexHeaderSize + i * kFixedEntrySize, 32)));
  }
  return idx;
}

Result<std::vector<DidxEntry>> parseDynamicIndex(std::string_view data, std::string_view name) {
  if (data.size() < kIndexHeaderSize) return Unexpected(Errorf("DIDX %s: zu kurz", name));
  if (data.substr(0, 8) != kDynamicIndexMagic) return Unexpected(Errorf("DIDX %s: falsche Magic", name));
  const size_t table = data.size() - kIndexHeaderSize;
  if (table % kDynamicEntrySize != 0) {
    return Unexpected(Errorf("DIDX %s: unvollständiger Eintrag am Ende (%d Bytes)", name, table % kDynamicEntrySize));
  }
  const size_t count = table / kDynamicEntrySize;
  std::vector<DidxEntry> out;
  out.reserve(count);
  uint64_t prev = 0;
  for (size_t i = 0; i < count; ++i) {
    const char* e = data.data() + kIndexHeaderSize + i * kDynamicEntrySize;
    const uint64_t end = LoadLe64(e);
    // Requiring a strict rise from 0 rules out empty chunks and keeps end - prev from wrapping
    // around in the size check that follows.
    if (end <= prev || end > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Unexpected(Errorf("DIDX %s: Eintrag %d endet bei %d, nicht nach %d", name, i, end, prev));
    }
    if (end - prev > kMaxChunkSize) {
      return Unexpected(Errorf("DIDX %s: Chunk %d ist %d Bytes groß (höchstens %d)", name, i, end - prev,
                               kMaxChunkSize));
    }
    out.push_back(DidxEntry{end, DigestHex(std::string_view(e + 8, 32))});
    prev = end;
  }
  return out;
}

// Expects raw 32-byte digests, not the hex text that FixedIndex holds.
std::string fixedIndexChecksum(const std::vector<std::string>& raw_digests) {
  crypto::Sha256Hasher h;
  for (const auto& d : raw_digests) h.Update(d);
  return h.Finish();
}

std::string dynamicIndexChecksum(const std::vector<DidxEntry>& entries) {
  crypto::Sha256Hasher h;
  for (const auto& e : entries) {
    std::string le;
    AppendLe64(le, e.End);
    h.Update(le);
    auto raw = hexTo32(e.Digest);
    // A digest that hexTo32 does not convert counts as 32 zero bytes, so every entry still adds 40
    // bytes to the hash.
    h.Update(raw ? *raw : std::string(32, '\0'));
  }
  return h.Finish();
}

}  // namespace corvid::pbs
